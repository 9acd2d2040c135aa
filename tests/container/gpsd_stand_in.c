/* gpsd's stand-in in the container check: listens on 127.0.0.1:2947 and, for each client,
 * reads its watch command, then sends the NMEA lines of a recording (lines starting with
 * '#' skipped), one every 20 ms, and closes; vesk connects again and gets them again.
 * Usage: gpsd-stand-in RECORDING */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int listen_gpsd_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(2947)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 4) < 0) {
        perror("gpsd-stand-in: 127.0.0.1:2947");
        return -1;
    }
    return fd;
}

static void serve(int fd, const char *recording)
{
    char line[1024];
    ssize_t n = recv(fd, line, sizeof line - 1, 0);
    if (n <= 0)
        return;
    line[n] = '\0';
    printf("watch %s", line);
    FILE *f = fopen(recording, "r");
    int sent = 0;
    while (f && fgets(line, sizeof line, f)) {
        if (line[0] == '#')
            continue;
        if (send(fd, line, strlen(line), MSG_NOSIGNAL) < 0)
            break;
        ++sent;
        usleep(20000);
    }
    if (f)
        fclose(f);
    printf("sent %d lines\n", sent);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: gpsd-stand-in RECORDING\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    int lfd = listen_gpsd_port();
    if (lfd < 0)
        return 1;
    printf("ready\n");
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd, argv[1]);
        close(fd);
    }
}
