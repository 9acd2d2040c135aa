#include "nmea.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "textUtils.h"

namespace {

const char refusal_start[] = "{\"class\":\"ERROR\"";
const char message_key[] = "\"message\":\"";
constexpr size_t rmc_fields_used = 10;

// The text of `rest` up to the first `sep`, which is taken off `rest` with it.
std::string_view cut(std::string_view &rest, char sep)
{
    size_t at = rest.find(sep);
    std::string_view piece = rest.substr(0, at);
    rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
    return piece;
}

// The same for the first line end, CR or LF.
std::string_view cut_line(std::string_view &rest)
{
    size_t at = 0;
    while (at < rest.size() && rest[at] != '\r' && rest[at] != '\n')
        ++at;
    std::string_view line = rest.substr(0, at);
    rest.remove_prefix(at < rest.size() ? at + 1 : at);
    return line;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text)
{
    for (char c : text)
        if (!is_digit(c))
            return false;
    return true;
}

// "07.038", "07", "07.": digits with at most one '.', and at least one digit. What else
// strtod takes (signs, blanks, "0x", exponents, "inf", "nan") is no coordinate.
bool decimal_digits(std::string_view text)
{
    bool digit = false, point = false;
    for (char c : text) {
        if (c == '.' && !point)
            point = true;
        else if (is_digit(c))
            digit = true;
        else
            return false;
    }
    return digit;
}

// As strtod reads it in the POSIX locale; false on a range error.
bool to_number(std::string_view text, double &out)
{
    // A copy for the terminator strtod needs; a real field fits the buffer.
    char buf[32];
    std::string big;
    const char *start = buf;
    if (text.size() < sizeof buf) {
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
    } else {
        big.assign(text);
        start = big.c_str();
    }
    char *end = nullptr;
    errno = 0;
    out = std::strtod(start, &end);
    return end == start + text.size() && errno != ERANGE;
}

// Fields 0 to 9 of a sentence; false when it has fewer.
bool rmc_fields(std::string_view sentence, std::string_view (&fields)[rmc_fields_used])
{
    for (size_t i = 0; i < rmc_fields_used; ++i) {
        size_t comma = sentence.find(',');
        fields[i] = sentence.substr(0, comma);
        if (comma == std::string_view::npos)
            return i + 1 == rmc_fields_used;
        sentence.remove_prefix(comma + 1);
    }
    return true;
}

bool has(std::string_view text, char c)
{
    return text.find(c) != std::string_view::npos;
}

// True when `pred` holds for some '\n'-ended line of `lines` (the last may lack its '\n').
template <typename Pred>
bool any_line(std::string_view lines, Pred pred)
{
    while (!lines.empty())
        if (pred(cut(lines, '\n')))
            return true;
    return false;
}

bool is_refusal(std::string_view line)
{
    return line.substr(0, sizeof refusal_start - 1) == refusal_start;
}

// A JSON string's text from just after its opening quote: up to the first quote that no
// backslash escapes, or the end.
std::string_view json_string_text(std::string_view from)
{
    size_t at = 0;
    while (at < from.size() && from[at] != '"')
        at += from[at] == '\\' ? 2 : 1;
    return from.substr(0, at);
}

} // namespace

// ---- Framing ----

std::string_view GpsdStream::take_lines(const char *chunk, size_t len)
{
    std::string_view in(chunk, len);
    if (skipping_) {
        size_t nl = in.find('\n');
        if (nl == std::string_view::npos)
            return {};
        in.remove_prefix(nl + 1);
        skipping_ = false;
    }
    size_t last_nl = in.rfind('\n');
    if (last_nl == std::string_view::npos) {
        keep_tail(in.data(), in.size());
        return {};
    }
    std::string_view lines = in.substr(0, last_nl + 1);
    if (!tail_.empty())
        lines = join_tail(lines);
    keep_tail(in.data() + last_nl + 1, in.size() - last_nl - 1);
    return lines;
}

// The tail's line completed by the start of `lines`, and the rest of `lines` behind it;
// the tail is used up.
std::string_view GpsdStream::join_tail(std::string_view lines)
{
    size_t first_nl = lines.find('\n');
    bool too_long = tail_.size() + first_nl > tail_limit;
    if (too_long) {
        tail_.clear();
        return lines.substr(first_nl + 1);
    }
    joined_.assign(tail_);
    joined_.append(lines);
    tail_.clear();
    return joined_;
}

void GpsdStream::keep_tail(const char *text, size_t len)
{
    if (tail_.size() + len > tail_limit) {
        tail_.clear();
        skipping_ = true;
        return;
    }
    tail_.append(text, len);
}

// ---- Fixes ----

bool to_degrees(std::string_view field, size_t degree_digits, double limit, double &out)
{
    if (field.size() <= degree_digits)
        return false;
    std::string_view degree_text = field.substr(0, degree_digits);
    std::string_view minute_text = field.substr(degree_digits);
    double degrees = 0, minutes = 0;
    if (!all_digits(degree_text) || !decimal_digits(minute_text) ||
        !to_number(degree_text, degrees) || !to_number(minute_text, minutes) || minutes >= 60)
        return false;
    out = degrees + minutes / 60.0;
    return out <= limit;
}

// GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A
// Field 2 is the status (A: valid), 3 and 4 the latitude, 5 and 6 the longitude.
bool rmc_position(std::string_view sentence, Position &out)
{
    std::string_view fields[rmc_fields_used];
    if (!rmc_fields(sentence, fields) || !has(fields[2], 'A'))
        return false;
    if (!to_degrees(fields[3], 2, 90, out.latitude) ||
        !to_degrees(fields[5], 3, 180, out.longitude))
        return false;
    if (has(fields[4], 'S'))
        out.latitude = -out.latitude;
    if (has(fields[6], 'W'))
        out.longitude = -out.longitude;
    return true;
}

bool RmcScanner::next(Position &out)
{
    for (;;) {
        while (line_.empty()) {
            if (rest_.empty())
                return false;
            line_ = cut_line(rest_);
            // A NUL byte spoils its line, and only that line.
            if (has(line_, '\0'))
                line_ = {};
        }
        std::string_view sentence = cut(line_, '$');
        if (sentence.find("GPRMC") != std::string_view::npos && rmc_position(sentence, out))
            return true;
    }
}

std::string position_line(const std::string &stamp, const Position &p)
{
    std::string line;
    line.reserve(stamp.size() + 64);
    line += stamp;
    line += ": latitude = ";
    line += dou2str(p.latitude);
    line += ", longitude = ";
    line += dou2str(p.longitude);
    return line;
}

// ---- gpsd's replies ----

bool holds_sentence(std::string_view lines)
{
    return any_line(lines, [](std::string_view line) { return !line.empty() && line[0] == '$'; });
}

bool refused_by_gpsd(std::string_view lines)
{
    return gpsd_refusal(lines).has_value();
}

// {"class":"ERROR","message":"No such device as /dev/gnsspty0"}
std::optional<std::string_view> gpsd_refusal(std::string_view lines)
{
    while (!lines.empty()) {
        std::string_view line = cut(lines, '\n');
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!is_refusal(line))
            continue;
        size_t key = line.find(message_key, sizeof refusal_start - 1);
        if (key == std::string_view::npos)
            return line;
        return json_string_text(line.substr(key + sizeof message_key - 1));
    }
    return std::nullopt;
}
