// The command lines of the simulated peers, pc-client and the test tools: --help alone is
// the usage line on stdout and exit 0; a wrong command line is its reason and the usage
// line on stderr and exit 2, before anything is opened.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sim {

constexpr int exit_usage = 2;

inline bool wants_help(int argc, char **argv)
{
    return argc == 2 && std::strcmp(argv[1], "--help") == 0;
}

inline int print_help(const char *usage)
{
    std::printf("%s\n", usage);
    return 0;
}

// "PROGRAM: WHY" and the usage line on stderr; the usage error's exit status.
inline int usage_error(const char *program, const std::string &why, const char *usage)
{
    std::fprintf(stderr, "%s: %s\n%s\n", program, why.c_str(), usage);
    return exit_usage;
}

// A whole decimal number from lo to hi, nothing else in the text.
inline bool parse_number(const char *text, long lo, long hi, long &out)
{
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// An option's value as a number from lo to hi into `out`: an empty result, or the reason
// it is not one.
inline std::string number_option(const std::string &option, const char *value, long lo, long hi,
                                 long &out)
{
    if (parse_number(value, lo, hi, out))
        return "";
    return "invalid " + option + " '" + value + "' (" + std::to_string(lo) + " to " +
           std::to_string(hi) + ")";
}

} // namespace sim
