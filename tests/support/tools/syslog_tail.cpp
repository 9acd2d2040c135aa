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

int main(int argc, char **argv)
{
    static const char *const levels[] = {"EMERG", "ALERT", "CRIT",   "ERR",
                                         "WARN",  "NOTICE", "INFO", "DEBUG"};
    const char *path = argc > 1 ? argv[1] : "/dev/log";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path)
        return 2;
    std::strcpy(addr.sun_path, path);
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) < 0) {
        std::perror(path);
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
