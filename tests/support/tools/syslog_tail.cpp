// syslog-tail [PATH]: a syslog receiver on PATH (default /dev/log) that prints every
// message as "LEVEL tag: text", one a line, as it comes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "syslog_sink.h"
#include "usage.h"

namespace {

const char usage[] = "usage: syslog-tail [PATH]  (a syslog receiver on PATH, default /dev/log, "
                     "printing each message as it comes)";

// The socket's path from the command line: an empty result, or what is wrong with it.
std::string parse(int argc, char **argv, sockaddr_un &addr)
{
    if (argc > 2)
        return "one path only";
    const char *path = argc > 1 ? argv[1] : "/dev/log";
    if (path[0] == '-')
        return std::string("unknown option ") + path;
    if (!*path || std::strlen(path) >= sizeof addr.sun_path)
        return std::string("invalid path '") + path + "' (1 to " +
               std::to_string(sizeof addr.sun_path - 1) + " bytes)";
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    static const char *const levels[] = {"EMERG", "ALERT", "CRIT",   "ERR",
                                         "WARN",  "NOTICE", "INFO", "DEBUG"};
    if (sim::wants_help(argc, argv))
        return sim::print_help(usage);
    sockaddr_un addr{};
    std::string why = parse(argc, argv, addr);
    if (!why.empty())
        return sim::usage_error("syslog-tail", why, usage);
    unlink(addr.sun_path);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) < 0) {
        std::perror(addr.sun_path);
        return 1;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        vt::LogEntry e;
        if (n > 0 && vt::parse_syslog(std::string(buf, (size_t)n), e)) {
            std::printf("%-5s %s: %s\n", levels[e.level], e.tag.c_str(), e.text.c_str());
            std::fflush(stdout);
        }
    }
}
