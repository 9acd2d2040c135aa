// A plain, line-by-line reading of gpsd's stream, written from the rules of the position
// log and sharing no code with the daemon: the oracle of the NMEA fuzz target.
#pragma once

#include <string>
#include <vector>

namespace reference {

// Longest line, before its '\n', that the feed keeps.
constexpr size_t line_limit = 1024;

// The lines the feed must hand on, each with its '\n': an unfinished last line and lines
// longer than line_limit are not among them.
std::vector<std::string> whole_lines(const std::string &stream);

// The position lines, after `stamp`, that the whole lines must give, in order.
std::vector<std::string> position_lines(const std::vector<std::string> &lines,
                                        const std::string &stamp);

// True when a line starts with '$'.
bool holds_sentence(const std::vector<std::string> &lines);
// True when a line starts with gpsd's {"class":"ERROR" reply.
bool holds_refusal(const std::vector<std::string> &lines);

} // namespace reference
