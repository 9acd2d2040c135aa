// What vesk must make of NMEA text, worked out by the tests on their own: an RMC decoder
// written from the sentence's definition, sharing no code with the daemon.
#pragma once

#include <string>
#include <vector>

namespace vt {

struct Position {
    double latitude;
    double longitude;
};

// The sentence lines of a recording: '#' header lines and empty lines left out, line
// ends removed.
std::vector<std::string> recording_lines(const std::string &path);
// The same for text already in memory.
std::vector<std::string> recording_lines_of(const std::string &text);

// The position of every "$GPRMC" line with status A and both coordinates present.
std::vector<Position> valid_rmc_positions(const std::vector<std::string> &lines);

// ": latitude = L, longitude = G", the part of a position line after its time stamp,
// with the numbers as printf's %g writes them.
std::string position_suffix(const Position &p);

// "Www Mmm dd hh:mm:ss yyyy" in the C locale's names.
bool is_time_stamp(const std::string &text);

// A position line: a time stamp followed by `suffix`.
bool is_position_line(const std::string &line, const std::string &suffix);

} // namespace vt
