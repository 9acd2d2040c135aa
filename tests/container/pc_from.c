/* The PC network check's client: sends one command to port 7878 of DEST from the local
 * address SOURCE and prints how many bytes came back, or "no answer" when the connection
 * is not set up, or nothing comes, within SECONDS. Exit 0 with an answer, 1 without,
 * 2 on a usage or local error.
 * Usage: pc-from SOURCE DEST SECONDS COMMAND */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "usage.h"

static int fail(const char *what)
{
    perror(what);
    return 2;
}

/* Waits up to `ms` for `events` on fd; 1 when they came. */
static int wait_for(int fd, short events, int ms)
{
    struct pollfd p = {.fd = fd, .events = events};
    return poll(&p, 1, ms) == 1;
}

int main(int argc, char **argv)
{
    const char usage[] = "usage: pc-from SOURCE DEST SECONDS COMMAND  (COMMAND to port 7878 of "
                         "DEST from the local address SOURCE, the answer's length shown)";
    if (wants_help(argc, argv))
        return print_help(usage);
    if (argc > 1 && argv[1][0] == '-')
        return usage_error("pc-from", "unknown option", argv[1], usage);
    if (argc != 5)
        return usage_error("pc-from", argc < 5 ? "missing arguments" : "too many arguments", "",
                           usage);
    struct sockaddr_in src = {.sin_family = AF_INET};
    struct sockaddr_in dst = {.sin_family = AF_INET, .sin_port = htons(7878)};
    if (inet_pton(AF_INET, argv[1], &src.sin_addr) != 1)
        return usage_error("pc-from", "SOURCE is not an IPv4 address:", argv[1], usage);
    if (inet_pton(AF_INET, argv[2], &dst.sin_addr) != 1)
        return usage_error("pc-from", "DEST is not an IPv4 address:", argv[2], usage);
    long seconds = 0;
    if (!parse_number(argv[3], 1, 3600, &seconds))
        return usage_error("pc-from", "SECONDS is not 1 to 3600:", argv[3], usage);
    int ms = (int)seconds * 1000;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket");
    if (bind(fd, (struct sockaddr *)&src, sizeof src) < 0)
        return fail("bind");
    if (connect(fd, (struct sockaddr *)&dst, sizeof dst) < 0 && errno != EINPROGRESS)
        return fail("connect");
    int err = 0;
    socklen_t len = sizeof err;
    if (!wait_for(fd, POLLOUT, ms) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 ||
        err != 0) {
        printf("no answer (%s)\n", err ? strerror(err) : "connection not set up in time");
        return 1;
    }
    if (send(fd, argv[4], strlen(argv[4]), MSG_NOSIGNAL) < 0)
        return fail("send");
    char buf[512];
    size_t total = 0;
    while (total < sizeof buf && wait_for(fd, POLLIN, ms)) {
        ssize_t n = recv(fd, buf + total, sizeof buf - total, 0);
        if (n <= 0)
            break;
        total += (size_t)n;
    }
    if (total == 0) {
        printf("no answer (nothing received)\n");
        return 1;
    }
    printf("%zu bytes\n", total);
    return 0;
}
