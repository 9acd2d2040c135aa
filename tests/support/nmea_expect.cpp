/*
 * Turns NMEA text into the positions and output text that tests compare with. Text is first cut
 * down to sentence lines, the RMC sentences among them become signed decimal degrees, and
 * position_suffix() formats those for is_position_line() to match. The functions share no changing
 * state.
 */
#include "nmea_expect.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace vt {

namespace {

std::vector<std::string> lines_from(std::istream &in)
{
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // getline() removes only the '\n', so CRLF recordings would otherwise keep a '\r' on the
        // last field.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    }
    return out;
}

} // namespace

std::vector<std::string> recording_lines(const std::string &path)
{
    // A file that cannot be opened gives an empty list, not an error.
    std::ifstream in(path, std::ios::binary);
    return lines_from(in);
}

std::vector<std::string> recording_lines_of(const std::string &text)
{
    std::istringstream in(text);
    return lines_from(in);
}

namespace {

std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string item; std::getline(in, item, ',');)
        f.push_back(item);
    // getline() yields no item after a final comma; this adds it, so "a,b," has three fields.
    if (!line.empty() && line.back() == ',')
        f.emplace_back();
    return f;
}

// ddmm.mmmm with `deg_digits` digits of degrees.
double angle(const std::string &field, size_t deg_digits)
{
    // With two degree digits, "4807.038" is 48 + 7.038 / 60 = 48.1173. Text that is not a number
    // makes stod throw.
    return std::stod(field.substr(0, deg_digits)) + std::stod(field.substr(deg_digits)) / 60.0;
}

} // namespace

std::vector<Position> valid_rmc_positions(const std::vector<std::string> &lines)
{
    std::vector<Position> out;
    for (const auto &line : lines) {
        if (line.rfind("$GPRMC,", 0) != 0)
            continue;
        auto f = fields_of(line);
        // Fields 3 and 5 are latitude and longitude, 4 and 6 their hemispheres. The minimum sizes
        // leave at least one character of minutes after two or three degree digits. The checksum
        // is not verified.
        if (f.size() < 10 || f[2] != "A" || f[3].size() < 3 || f[5].size() < 4)
            continue;
        Position p{angle(f[3], 2), angle(f[5], 3)};
        if (f[4] == "S")
            p.latitude = -p.latitude;
        if (f[6] == "W")
            p.longitude = -p.longitude;
        out.push_back(p);
    }
    return out;
}

std::string position_suffix(const Position &p)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, ": latitude = %g, longitude = %g", p.latitude, p.longitude);
    return buf;
}

bool is_time_stamp(const std::string &text)
{
    static const std::regex stamp("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                  "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
    // This checks the shape, not the calendar: a day may be space-padded, as in " 5", and "39"
    // passes as well.
    return text.size() == 24 && std::regex_match(text, stamp);
}

bool is_position_line(const std::string &line, const std::string &suffix)
{
    // The length test comes first, so the substr and compare at offset 24 stay within the line.
    return line.size() == 24 + suffix.size() && is_time_stamp(line.substr(0, 24)) &&
           line.compare(24, std::string::npos, suffix) == 0;
}

} // namespace vt
