/*
 * Works out from a complete stream what the feed should have produced, for comparison with its
 * real output. whole_lines runs first, and its list is the input of the other three functions.
 * position_lines cuts each line again at CR and then at '$' and tries every piece as a sentence,
 * while the two holds_ checks look only at how a line begins.
 */
#include "nmea_reference.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace reference {

namespace {

// Empty parts are kept so that field numbers stay fixed: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

bool contains(const std::string &text, char c)
{
    return text.find(c) != std::string::npos;
}

// ddmm.mmm with `degree_digits` digits of degrees: the degrees are digits, the minutes
// digits with at most one point, under 60, and the angle at most `limit`.
bool coordinate(const std::string &field, size_t degree_digits, double limit, double &angle)
{
    // At least one character must be left for the minutes; this also keeps the digit loop inside
    // the field.
    if (field.size() <= degree_digits)
        return false;
    int degrees = 0;
    for (size_t i = 0; i < degree_digits; ++i) {
        if (field[i] < '0' || field[i] > '9')
            return false;
        degrees = degrees * 10 + (field[i] - '0');
    }
    std::string minutes = field.substr(degree_digits);
    int points = 0, digits = 0;
    for (char c : minutes) {
        if (c == '.')
            ++points;
        else if (c >= '0' && c <= '9')
            ++digits;
        else
            return false;
    }
    if (points > 1 || digits == 0)
        return false;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would refuse a good
    // field.
    errno = 0;
    double m = std::strtod(minutes.c_str(), nullptr);
    if (errno == ERANGE || m >= 60)
        return false;
    // With two degree digits, 4807.038 becomes 48 + 7.038 / 60 = 48.1173.
    angle = degrees + m / 60.0;
    return angle <= limit;
}

// The position line of one sentence (without its '$'), or "" when it gives none.
std::string fix_line(const std::string &sentence, const std::string &stamp)
{
    if (sentence.find("GPRMC") == std::string::npos)
        return "";
    std::vector<std::string> f = split(sentence, ',');
    double latitude = 0, longitude = 0;
    // The size test comes first because the fields up to f[6] are read after it.
    if (f.size() < 10 || !contains(f[2], 'A') || !coordinate(f[3], 2, 90, latitude) ||
        !coordinate(f[5], 3, 180, longitude))
        return "";
    if (contains(f[4], 'S'))
        latitude = -latitude;
    if (contains(f[6], 'W'))
        longitude = -longitude;
    char text[128];
    std::snprintf(text, sizeof text, ": latitude = %g, longitude = %g", latitude, longitude);
    return stamp + text;
}

} // namespace

std::vector<std::string> whole_lines(const std::string &stream)
{
    std::vector<std::string> lines;
    size_t from = 0;
    // A line of 1024 bytes before its '\n' is kept; one of 1025 is dropped whole and reading
    // resumes after it.
    for (size_t nl; (nl = stream.find('\n', from)) != std::string::npos; from = nl + 1)
        if (nl - from <= line_limit)
            lines.push_back(stream.substr(from, nl + 1 - from));
    return lines;
}

std::vector<std::string> position_lines(const std::vector<std::string> &lines,
                                        const std::string &stamp)
{
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        // Each line ends at its '\n'; a CR inside it ends a line too.
        for (const std::string &part : split(line.substr(0, line.size() - 1), '\r')) {
            if (contains(part, '\0'))
                continue;
            // The text before the first '$' is tried too.
            for (const std::string &sentence : split(part, '$')) {
                std::string fix = fix_line(sentence, stamp);
                if (!fix.empty())
                    out.push_back(fix);
            }
        }
    }
    return out;
}

bool holds_sentence(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        if (!line.empty() && line[0] == '$')
            return true;
    return false;
}

bool holds_refusal(const std::vector<std::string> &lines)
{
    const std::string refusal = "{\"class\":\"ERROR\"";
    for (const std::string &line : lines)
        if (line.compare(0, refusal.size(), refusal) == 0)
            return true;
    return false;
}

} // namespace reference
