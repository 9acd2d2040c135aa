#ifndef VESK_LOG_WRITER_H
#define VESK_LOG_WRITER_H

#include <sys/types.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <mutex>

#include "drop_count.h"
#include "unique_fd.h"

/* Who a line is from, as openlog() left it: the tag, and with LOG_PID the process's id
 * (0: none). */
struct LogOrigin {
    const char *tag;
    pid_t pid;
};

/* The header glibc's syslog() puts before each message: "<PRI>Mmm dd hh:mm:ss TAG: ", with
 * a pid "<PRI>Mmm dd hh:mm:ss TAG[PID]: ", or "<PRI>: " when the local time is unknown (now
 * null). Bits of `priority` outside the facility and the level are left out. Pure; returns
 * the header's length (as snprintf does: the length it needed, which may be size or more
 * when cut). */
size_t syslog_header(char *buf, size_t size, int priority, const struct tm *now,
                     const LogOrigin &from);

/* Where the process's log lines go: each line that passed the mask, with its facility
 * (openlog's when the caller gave none) and its origin. */
class LogSink {
public:
    __attribute__((format(printf, 4, 0))) virtual void vlog(const LogOrigin &from, int priority,
                                                            const char *fmt, va_list ap) = 0;

protected:
    ~LogSink() = default;
};

/* Writes syslog records to a local log socket without ever waiting for its receiver: a
 * record the receiver has no room for is dropped and counted, and the count is logged
 * once a record gets through again. One send per record, as glibc's syslog(); the same
 * bytes, the same reconnect when the receiver was restarted, a datagram socket or,
 * where the receiver takes streams, a stream with a NUL after each record. */
class LogWriter final : public LogSink {
public:
    explicit LogWriter(const char *path) : path_(path), dropped_("log", "lines", path) {}
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    __attribute__((format(printf, 4, 0))) void vlog(const LogOrigin &from, int priority,
                                                    const char *fmt, va_list ap) override;

private:
    bool connect_locked();
    // 1 sent, 0 dropped for want of room, -1 failed (the connection is closed).
    int send_locked(const char *record, size_t len);
    bool deliver_locked(const char *record, size_t len);
    void report_dropped_locked(const LogOrigin &from);

    const char *path_;
    std::mutex mu_;
    UniqueFd fd_;
    int type_ = 0; // SOCK_DGRAM or SOCK_STREAM once connected
    DropCount dropped_;
};

/* syslog(), openlog(), setlogmask() and closelog() as glibc gives them, each line handed to
 * a sink. openlog sets the tag (a null ident keeps the last one), LOG_PID, and the facility
 * of lines that name none (a value with bits outside the facility field is ignored; 0 is
 * the kernel's); closelog forgets the tag, so the program's short name is used again, and
 * keeps the rest. setlogmask passes only the levels in its mask and returns the mask
 * before (0 changes nothing). LOG_NDELAY, LOG_ODELAY and LOG_NOWAIT change nothing a
 * receiver sees. LOG_CONS and LOG_PERROR would have a line wait for a console or for
 * standard error: they are refused, with a warning line. errno is as the caller left it,
 * for %m and after the call. */
class Syslog {
public:
    explicit Syslog(LogSink &sink) : sink_(&sink) {}
    Syslog(const Syslog &) = delete;
    Syslog &operator=(const Syslog &) = delete;

    __attribute__((format(printf, 3, 0))) void vlog(int priority, const char *fmt, va_list ap);
    void open(const char *ident, int option, int facility);
    int set_mask(int mask);
    void close();
    /* Where the lines go from now on, such as a test program's capture. */
    void set_sink(LogSink &sink) { sink_ = &sink; }

private:
    __attribute__((format(printf, 3, 4))) void log(int priority, const char *fmt, ...);

    std::mutex mu_;
    const char *ident_ = nullptr; // null: the program's short name
    bool with_pid_ = false;
    int facility_ = LOG_USER;
    int mask_ = 0xff;
    std::atomic<LogSink *> sink_;
};

#endif
