#ifndef VESK_NMEA_H
#define VESK_NMEA_H

// The position feed's text handling: gpsd's stream, received in arbitrary pieces, back
// into whole lines; the GPRMC fixes in those lines; the position log's line for a fix.
// Pure: no I/O, no syslog, no clock. The gpsd client in SocketHandler does the plumbing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/* Signed decimal degrees: north and east positive. */
struct Position {
    double latitude;
    double longitude;
};

/* Joins gpsd's stream, received in arbitrary pieces, back into whole lines ('\n'-ended). */
class GpsdStream {
public:
    /* A line longer than this (before its '\n') is dropped, up to its end, rather than kept
     * growing. For chunks of at most this size that holds wherever the stream is cut. */
    static constexpr size_t tail_limit = 1024;

    /* The whole lines this chunk completes, with the unfinished tail of earlier chunks in
     * front; keeps the chunk's own unfinished tail for the next call. The view points into
     * `chunk` or into this object and is valid until the next call. */
    std::string_view take_lines(const char *chunk, size_t len);

private:
    std::string_view join_tail(std::string_view lines);
    void keep_tail(const char *text, size_t len);

    std::string tail_;
    std::string joined_; // reused, so that joining a tail allocates nothing once warm
    bool skipping_ = false;
};

/* "4807.038" with 2 degree digits gives 48 + 7.038 / 60. False for a field that is no
 * coordinate: too short, anything but digits with at most one '.' after the degree
 * digits, minutes of 60 or more, a value past `limit` degrees. */
bool to_degrees(std::string_view field, size_t degree_digits, double limit, double &out);

/* The position of one GPRMC sentence (its text after the '$', up to its line end or the
 * next '$'): true only for a valid fix with both coordinates on Earth. */
bool rmc_position(std::string_view sentence, Position &out);

/* Walks text and gives the position of every GPRMC sentence with a valid fix, in order.
 * A sentence runs from a '$' or a line start to the next '$', CR or LF; a line (between
 * line ends) that holds a NUL byte gives nothing. */
class RmcScanner {
public:
    explicit RmcScanner(std::string_view text) : rest_(text) {}
    bool next(Position &out);

private:
    std::string_view rest_; // not yet looked at
    std::string_view line_; // the rest of the current line
};

/* The position log's line: `stamp`, then ": latitude = L, longitude = G" with both numbers
 * as dou2str writes them. */
std::string position_line(const std::string &stamp, const Position &p);

/* True when some line of `lines` starts with '$': gpsd passed on the receiver's NMEA
 * sentences, not only its own JSON replies. */
bool holds_sentence(std::string_view lines);

/* True when some line of `lines` is gpsd's {"class":"ERROR",...} reply. */
bool refused_by_gpsd(std::string_view lines);

/* gpsd's word for the first {"class":"ERROR",...} line of `lines`: its "message" member's
 * text between the quotes, JSON escapes left as sent (to the end of the line when the
 * closing quote is missing), or the whole line without its line end when it has no
 * message. No value when no line is such a reply. */
std::optional<std::string_view> gpsd_refusal(std::string_view lines);

#endif
