/* gpsd's stand-in in the container check: listens on 127.0.0.1:2947 and, for each client,
 * reads its watch command, then sends the NMEA lines of a recording (lines starting with
 * '#' skipped), one every 20 ms, and closes; vesk connects again and gets them again.
 *
 * With --fixes N it is a 10 Hz receiver instead: to its first client only it sends N
 * valid GPRMC fixes, each with a latitude of its own (10 + i/10000 degrees, i = 1..N, at
 * longitude -77), prints the position text vesk must log for each ("sent latitude = ...")
 * and "sent N fixes", then keeps the connection open and idle, so that no fix is sent
 * twice. The position log's rotation check compares what vesk wrote against these lines.
 * Usage: gpsd-stand-in RECORDING | gpsd-stand-in --fixes N */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "usage.h"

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

/* The NMEA checksum: the XOR of the characters between '$' and '*'. */
static unsigned nmea_checksum(const char *body)
{
    unsigned sum = 0;
    for (; *body; ++body)
        sum ^= (unsigned char)*body;
    return sum;
}

static void send_fixes(int fd, int count)
{
    char line[160];
    if (recv(fd, line, sizeof line - 1, 0) <= 0)
        return;
    int sent = 0;
    for (int i = 1; i <= count; ++i) {
        /* i/10000 degrees are i * 0.006 minutes: exact in the field's four decimals. */
        char body[128];
        snprintf(body, sizeof body, "GPRMC,%06d.00,A,10%07.4f,N,07700.0000,W,0.0,0.0,241226,,,A",
                 i % 240000, i * 0.006);
        snprintf(line, sizeof line, "$%s*%02X\r\n", body, nmea_checksum(body));
        if (send(fd, line, strlen(line), MSG_NOSIGNAL) < 0)
            break;
        printf("sent latitude = %g, longitude = %g\n", 10 + i * 0.006 / 60, -77.0);
        ++sent;
        usleep(100000);
    }
    printf("sent %d fixes\n", sent);
    while (recv(fd, line, sizeof line, 0) > 0) {
    }
}

static const char usage[] = "usage: gpsd-stand-in RECORDING | gpsd-stand-in --fixes N  "
                            "(gpsd's stand-in on 127.0.0.1:2947)";

/* What is wrong with the command line, or NULL; `*word` the argument at fault, if one is.
 * `*fixes` 0: argv[1] is the recording to replay. */
static const char *parse(int argc, char **argv, long *fixes, const char **word)
{
    *fixes = 0;
    *word = "";
    if (argc < 2)
        return "no recording";
    if (strcmp(argv[1], "--fixes") == 0) {
        if (argc < 3)
            return "option --fixes needs a value";
        if (!parse_number(argv[2], 1, 1000000, fixes)) {
            *word = argv[2];
            return "invalid --fixes";
        }
        return argc == 3 ? NULL : "too many arguments";
    }
    if (argv[1][0] == '-') {
        *word = argv[1];
        return "unknown option";
    }
    return argc == 2 ? NULL : "too many arguments";
}

int main(int argc, char **argv)
{
    if (wants_help(argc, argv))
        return print_help(usage);
    long fixes = 0;
    const char *word = "";
    const char *why = parse(argc, argv, &fixes, &word);
    if (why)
        return usage_error("gpsd-stand-in", why, word, usage);
    setvbuf(stdout, NULL, _IOLBF, 0);
    int lfd = listen_gpsd_port();
    if (lfd < 0)
        return 1;
    printf("ready\n");
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (fixes) {
            send_fixes(fd, (int)fixes);
            close(fd);
            pause(); /* later clients wait in the backlog: each fix goes out once */
        }
        serve(fd, argv[1]);
        close(fd);
    }
}
