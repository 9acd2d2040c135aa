/* vesk-floor-tcp [PORT]: the least a PC command port can do per connection, as the floor
 * for vesk's port 7878: accept, one receive of at most 127 bytes, 256 bytes back, close.
 * Listens on every local IPv4 address, PORT (default 7879); prints "ready" once it
 * listens. The reply is "floor\n" and NUL bytes to 256. Ends on SIGTERM or SIGINT. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int listen_on(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0 || listen(fd, 256) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void serve(int fd, const char *reply)
{
    char request[128];
    if (recv(fd, request, sizeof request - 1, 0) > 0)
        send(fd, reply, 256, MSG_NOSIGNAL);
    close(fd);
}

int main(int argc, char **argv)
{
    unsigned short port = (unsigned short)(argc > 1 ? atoi(argv[1]) : 7879);
    int lfd = listen_on(port);
    if (lfd < 0) {
        perror("vesk-floor-tcp: listen");
        return 1;
    }
    char reply[256] = "floor\n";
    puts("ready");
    fflush(stdout);
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd >= 0)
            serve(fd, reply);
    }
}
