#ifndef VESK_LOG_WRITER_H
#define VESK_LOG_WRITER_H

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <mutex>

#include "drop_count.h"
#include "unique_fd.h"

/* The header glibc's syslog() puts before each message, for the default openlog state
 * (no LOG_PID, the program's short name as identity): "<PRI>Mmm dd hh:mm:ss TAG: ", or
 * "<PRI>: " when the local time is unknown (now null). A priority without a facility
 * gets LOG_USER. Pure; returns the header's length (as snprintf does: the length it
 * needed, which may be size or more when cut). */
size_t syslog_header(char *buf, size_t size, int priority, const struct tm *now,
                     const char *tag);

/* Writes syslog records to a local log socket without ever waiting for its receiver: a
 * record the receiver has no room for is dropped and counted, and the count is logged
 * once a record gets through again. One send per record, as glibc's syslog(); the same
 * bytes, the same reconnect when the receiver was restarted, a datagram socket or,
 * where the receiver takes streams, a stream with a NUL after each record. */
class LogWriter {
public:
    explicit LogWriter(const char *path) : path_(path), dropped_("log", "lines", path) {}
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    __attribute__((format(printf, 3, 0))) void vlog(int priority, const char *fmt, va_list ap);

private:
    bool connect_locked();
    // 1 sent, 0 dropped for want of room, -1 failed (the connection is closed).
    int send_locked(const char *record, size_t len);
    bool deliver_locked(const char *record, size_t len);
    void report_dropped_locked();

    const char *path_;
    std::mutex mu_;
    UniqueFd fd_;
    int type_ = 0; // SOCK_DGRAM or SOCK_STREAM once connected
    DropCount dropped_;
};

#endif
