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
    if (argc != 5) {
        fprintf(stderr, "usage: pc-from SOURCE DEST SECONDS COMMAND\n");
        return 2;
    }
    struct sockaddr_in src = {.sin_family = AF_INET};
    struct sockaddr_in dst = {.sin_family = AF_INET, .sin_port = htons(7878)};
    if (inet_pton(AF_INET, argv[1], &src.sin_addr) != 1 ||
        inet_pton(AF_INET, argv[2], &dst.sin_addr) != 1) {
        fprintf(stderr, "pc-from: SOURCE and DEST are IPv4 addresses\n");
        return 2;
    }
    int ms = atoi(argv[3]) * 1000;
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
