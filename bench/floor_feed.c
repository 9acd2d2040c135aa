/* vesk-floor-feed: the position log's required work and nothing else, written as directly
 * as C allows, as the floor for vesk's gpsd report thread.
 *
 * Connects to gpsd on 127.0.0.1:2947 and sends the same 58-byte watch as vesk; then, per
 * receive (at most 511 bytes): the two log lines "gpsd_report_handler, data_len N" and
 * "gpsd_report_handler, data_type T report_buf=TEXT" (T from the same prefix test, the
 * text kept in a 256-byte slot); whole lines joined across receives (an unfinished end
 * of at most 1024 bytes kept); per $GPRMC line with status A and both coordinates: the
 * log line "latitude = %lf, longitude = %lf" and the asctime-stamped %g line, appended to
 * test.txt with open/write/close and echoed on stdout. Ends when gpsd closes.
 *
 * The log lines go out as vesk's do: one datagram each to /dev/log, with glibc's header,
 * sent without waiting; a line the receiver has no room for is dropped. glibc's syslog()
 * would wait for the receiver, and a floor that stalls there while gpsd keeps writing
 * loses the reports gpsd cannot hand it, for a reason vesk does not share. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#define TAIL_MAX 1024

static const char watch[] = "?WATCH={\"nmea\":true,\"pps\":true,\"device\":\"/dev/gnsspty0\"}\r\n";
static const char who[] = "gpsd_report_handler";
static const char log_tag[] = "vesk-floor-feed";
static int log_fd = -1;
static char location_buf[256], svstatus_buf[256], last_nmea_buf[256];

static void fill_slot(char *slot, const char *text)
{
    memset(slot, 0, 256);
    memcpy(slot, text, strnlen(text, 255));
}

static int classify(const char *chunk)
{
    if (strncmp(chunk, "location=", 9) == 0) {
        fill_slot(location_buf, chunk + 9);
        return 1;
    }
    if (strncmp(chunk, "svstatus=", 9) == 0) {
        fill_slot(svstatus_buf, chunk + 9);
        return 2;
    }
    fill_slot(last_nmea_buf, chunk);
    return 0;
}

/* Left at -1 when there is no receiver: every line is then dropped, as by glibc. */
static void open_log(void)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (log_fd >= 0 && connect(log_fd, (struct sockaddr *)&a, sizeof a) < 0) {
        close(log_fd);
        log_fd = -1;
    }
}

/* "<15>Mmm dd hh:mm:ss vesk-floor-feed: TEXT" as glibc formats it (C locale); the longest
 * line here (a 511-byte receive) fits the record. */
__attribute__((format(printf, 1, 2))) static void log_debug(const char *fmt, ...)
{
    char record[1024];
    time_t now = time(NULL);
    struct tm tm;
    size_t len = (size_t)snprintf(record, sizeof record, "<%d>", LOG_USER | LOG_DEBUG);
    len += strftime(record + len, sizeof record - len, "%h %e %T ", localtime_r(&now, &tm));
    len += (size_t)snprintf(record + len, sizeof record - len, "%s: ", log_tag);
    va_list ap;
    va_start(ap, fmt);
    int body = vsnprintf(record + len, sizeof record - len, fmt, ap);
    va_end(ap);
    if (log_fd < 0 || body < 0)
        return;
    len += (size_t)body < sizeof record - len ? (size_t)body : sizeof record - len - 1;
    send(log_fd, record, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}

static int connect_gpsd(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(2947);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) < 0) {
        perror("vesk-floor-feed: connect to gpsd");
        exit(1);
    }
    send(fd, watch, sizeof watch - 1, MSG_NOSIGNAL);
    return fd;
}

/* "4807.038" with 2 degree digits: 48 + 7.038 / 60. */
static int to_degrees(const char *field, size_t degree_digits, double *out)
{
    char head[4];
    if (strlen(field) <= degree_digits)
        return 0;
    memcpy(head, field, degree_digits);
    head[degree_digits] = '\0';
    *out = strtod(head, NULL) + strtod(field + degree_digits, NULL) / 60.0;
    return 1;
}

/* The fields of "$GPRMC,..." cut in place; 0 unless it holds a valid fix. */
static int rmc_position(char *line, double *lat, double *lon)
{
    char *f[16];
    int n = 0;
    for (char *p = line; n < 16 && p; ++n)
        f[n] = strsep(&p, ",");
    if (n < 10 || !strchr(f[2], 'A') || !to_degrees(f[3], 2, lat) || !to_degrees(f[5], 3, lon))
        return 0;
    if (strchr(f[4], 'S'))
        *lat = -*lat;
    if (strchr(f[6], 'W'))
        *lon = -*lon;
    return 1;
}

static void log_position(double lat, double lon)
{
    log_debug("latitude = %lf, longitude = %lf", lat, lon);
    time_t now = time(NULL);
    struct tm tm;
    char stamp[64], line[160];
    localtime_r(&now, &tm);
    asctime_r(&tm, stamp);
    stamp[strcspn(stamp, "\n")] = '\0';
    int n = snprintf(line, sizeof line, "%s: latitude = %g, longitude = %g\n", stamp, lat, lon);
    int fd = open("test.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) < 0)
            perror("vesk-floor-feed: test.txt");
        close(fd);
    }
    fwrite(line, 1, (size_t)n, stdout);
    fflush(stdout);
}

static void take_line(char *line)
{
    double lat, lon;
    if (strncmp(line, "$GPRMC,", 7) == 0 && rmc_position(line, &lat, &lon))
        log_position(lat, lon);
}

/* Appends a receive to the unfinished end (at most TAIL_MAX bytes, so it fits) and hands
 * on every whole line. */
static void take_lines(char *pending, size_t *len, const char *chunk, size_t n)
{
    memcpy(pending + *len, chunk, n);
    *len += n;
    char *start = pending, *end = pending + *len, *nl;
    while ((nl = memchr(start, '\n', (size_t)(end - start)))) {
        *nl = '\0';
        take_line(start);
        start = nl + 1;
    }
    *len = (size_t)(end - start);
    memmove(pending, start, *len);
    if (*len > TAIL_MAX)
        *len = 0;
}

int main(void)
{
    open_log();
    int fd = connect_gpsd();
    char report_buf[512], pending[TAIL_MAX + 512];
    size_t pending_len = 0;
    for (;;) {
        int n = (int)recv(fd, report_buf, 511, 0);
        log_debug("%s, data_len %d", who, n);
        if (n <= 0)
            break;
        report_buf[n] = '\0';
        int type = classify(report_buf);
        log_debug("%s, data_type %d report_buf=%s", who, type, report_buf);
        take_lines(pending, &pending_len, report_buf, (size_t)n);
    }
    close(fd);
    return 0;
}
