// The simulated peers' and pc-client's --help: their usage line on stdout, exit 0.
#pragma once

#include <cstdio>
#include <cstring>

namespace sim {

inline bool wants_help(int argc, char **argv)
{
    return argc == 2 && std::strcmp(argv[1], "--help") == 0;
}

inline int print_help(const char *usage)
{
    std::printf("%s\n", usage);
    return 0;
}

} // namespace sim
