/* The restart check's PC: sends a command to 127.0.0.1:7878 every 50 ms (about 20 a
 * second), one connection each, StartGPSLocation as every fifth and the relayed "ping"
 * otherwise, and waits up to 30 s for its 256 bytes. Counts each command as answered (the
 * whole expected response), refused (the connect refused) or lost (anything else: a
 * close or reset before the whole response, a wrong one, no answer in time). After each
 * command it writes "sent S answered A refused R lost L" to COUNTS (a file renamed over
 * it). Before each command, when KILL exists, it reads a pid from it, removes it and
 * sends that process SIGKILL: a crash between two of its commands. SIGTERM ends it after
 * the command under way; it prints the counts last.
 * Usage: pc-loop COUNTS KILL */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum outcome { ANSWERED, REFUSED, LOST };

static long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

/* Reads until the peer closes, `limit_ms` pass, or `size` bytes came. */
static size_t read_response(int fd, char *buf, size_t size, long limit_ms)
{
    size_t got = 0;
    long end = now_ms() + limit_ms;
    while (got < size) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        long left = end - now_ms();
        if (left <= 0 || poll(&p, 1, (int)left) != 1)
            break;
        ssize_t n = recv(fd, buf + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return got;
}

static enum outcome exchange(const char *command, const char *expected)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return LOST;
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(7878)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = connect(fd, (struct sockaddr *)&addr, sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        close(fd);
        return err == ECONNREFUSED ? REFUSED : LOST;
    }
    char response[256];
    enum outcome o = LOST;
    if (send(fd, command, strlen(command), MSG_NOSIGNAL) == (ssize_t)strlen(command) &&
        read_response(fd, response, sizeof response, 30000) == sizeof response) {
        char want[256] = {0};
        memcpy(want, expected, strlen(expected));
        o = memcmp(response, want, sizeof want) == 0 ? ANSWERED : LOST;
    }
    close(fd);
    return o;
}

static void kill_if_asked(const char *kill_path)
{
    FILE *f = fopen(kill_path, "r");
    if (!f)
        return;
    long pid = 0;
    int ok = fscanf(f, "%ld", &pid) == 1;
    fclose(f);
    unlink(kill_path);
    if (ok && pid > 1)
        kill((pid_t)pid, SIGKILL);
}

static void write_counts(const char *path, const long counts[4])
{
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.new", path);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    fprintf(f, "sent %ld answered %ld refused %ld lost %ld\n", counts[0], counts[1],
            counts[2], counts[3]);
    if (fclose(f) == 0)
        rename(tmp, path);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: pc-loop COUNTS KILL\n");
        return 2;
    }
    /* Taken only between commands, so that none is cut short. */
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, NULL);
    signal(SIGPIPE, SIG_IGN);
    long counts[4] = {0}; /* sent, answered, refused, lost */
    long next = now_ms();
    for (long i = 0;; ++i) {
        kill_if_asked(argv[2]);
        int power = i % 5 == 0;
        enum outcome o = exchange(power ? "StartGPSLocation" : "ping",
                                  power ? "cmd:StartGPSLocation,status:ok\n" : "pong\n");
        ++counts[0];
        ++counts[1 + o];
        write_counts(argv[1], counts);
        /* Every 50 ms from the last start; after a long wait the pace goes on from now. */
        next += 50;
        long pause = next - now_ms();
        if (pause < 0) {
            next = now_ms();
            pause = 0;
        }
        struct timespec t = {pause / 1000, (pause % 1000) * 1000000L};
        if (sigtimedwait(&term, NULL, &t) == SIGTERM)
            break;
    }
    printf("sent %ld answered %ld refused %ld lost %ld\n", counts[0], counts[1], counts[2],
           counts[3]);
    return 0;
}
