#include "log_writer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// snprintf's result as the header's length: the length needed, or `size` on an error.
size_t cut_length(int n, size_t size)
{
    return n < 0 ? size : (size_t)n;
}

// glibc's own size for the record it formats on the stack; longer ones go to the heap.
constexpr size_t record_stack_size = 1024;

// A record ready to send: the header, the message and, for a stream, its NUL.
class Record {
public:
    __attribute__((format(printf, 4, 0))) Record(const LogOrigin &from, int priority,
                                                 const char *fmt, va_list ap, int saved_errno)
    {
        size_t head = header(from, priority);
        if (head == 0)
            return;
        va_list copy;
        va_copy(copy, ap);
        errno = saved_errno; // for %m, as glibc restores it
        int body = vsnprintf(stack_ + head, sizeof stack_ - head, fmt, copy);
        va_end(copy);
        if (body < 0)
            return;
        if (head + (size_t)body < sizeof stack_) {
            len_ = head + (size_t)body;
            return;
        }
        // Too long for the stack: formatted again, whole, as glibc does.
        heap_.reset(new (std::nothrow) char[head + (size_t)body + 1]);
        if (!heap_)
            return;
        std::memcpy(heap_.get(), stack_, head);
        errno = saved_errno;
        vsnprintf(heap_.get() + head, (size_t)body + 1, fmt, ap);
        len_ = head + (size_t)body;
    }
    // A short text of vesk's own (it is cut to the stack buffer).
    Record(const LogOrigin &from, int priority, const char *text)
    {
        size_t head = header(from, priority);
        if (head == 0)
            return;
        int body = std::snprintf(stack_ + head, sizeof stack_ - head, "%s", text);
        if (body >= 0)
            len_ = head + std::min((size_t)body, sizeof stack_ - head - 1);
    }
    // The text, followed by a NUL (which a stream receiver takes as the record's end).
    const char *data() const { return heap_ ? heap_.get() : stack_; }
    size_t size() const { return len_; }

private:
    // The header's length, or 0 when it does not fit.
    size_t header(const LogOrigin &from, int priority)
    {
        time_t now = time(nullptr);
        struct tm now_tm {};
        const struct tm *local = localtime_r(&now, &now_tm);
        size_t head = syslog_header(stack_, sizeof stack_, priority, local, from);
        return head < sizeof stack_ ? head : 0;
    }

    char stack_[record_stack_size];
    std::unique_ptr<char[]> heap_;
    size_t len_ = 0;
};

} // namespace

size_t syslog_header(char *buf, size_t size, int priority, const struct tm *now,
                     const LogOrigin &from)
{
    priority &= LOG_PRIMASK | LOG_FACMASK;
    char stamp[sizeof "Mmm dd hh:mm:ss "];
    // The daemon never sets a locale, so %h is the C locale's month name, as glibc's.
    if (!now || std::strftime(stamp, sizeof stamp, "%h %e %T ", now) == 0)
        return cut_length(std::snprintf(buf, size, "<%d>: ", priority), size);
    if (from.pid > 0)
        return cut_length(std::snprintf(buf, size, "<%d>%s%s[%d]: ", priority, stamp, from.tag,
                                        (int)from.pid),
                          size);
    return cut_length(std::snprintf(buf, size, "<%d>%s%s: ", priority, stamp, from.tag), size);
}

void LogWriter::vlog(const LogOrigin &from, int priority, const char *fmt, va_list ap)
{
    int saved_errno = errno;
    Record record(from, priority, fmt, ap, saved_errno);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (record.size() == 0 || !deliver_locked(record.data(), record.size()))
            dropped_.drop();
        else
            report_dropped_locked(from);
    }
    errno = saved_errno;
}

bool LogWriter::connect_locked()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_, sizeof addr.sun_path - 1);
    if (type_ == 0)
        type_ = SOCK_DGRAM;
    // A receiver that takes streams refuses a datagram socket with EPROTOTYPE: the other
    // type is tried, and kept, as glibc does.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking, so that a stream receiver's full listen queue fails the connect.
        UniqueFd fd(socket(AF_UNIX, type_ | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid())
            return false;
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            fd_ = std::move(fd);
            return true;
        }
        if (errno != EPROTOTYPE)
            return false;
        type_ = type_ == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
    }
    return false;
}

int LogWriter::send_locked(const char *record, size_t len)
{
    size_t total = len + (type_ == SOCK_STREAM ? 1 : 0);
    ssize_t n;
    do {
        n = send(fd_.get(), record, total, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)total)
        return 1;
    if (n >= 0) {
        // Part of a record on a stream: its framing is lost, so the next record starts on
        // a new connection, and the receiver drops the torn one with the old.
        fd_.reset();
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
        return 0;
    fd_.reset();
    return -1;
}

// glibc's order: send; on a failure other than a full receiver (it was restarted, or is
// gone) connect again and send once more; the record is dropped if that fails too.
bool LogWriter::deliver_locked(const char *record, size_t len)
{
    if (fd_.valid()) {
        int sent = send_locked(record, len);
        if (sent >= 0)
            return sent == 1;
    }
    return connect_locked() && send_locked(record, len) == 1;
}

void LogWriter::report_dropped_locked(const LogOrigin &from)
{
    char text[drop_report_size];
    if (!dropped_.report(text, sizeof text))
        return;
    Record record(from, LOG_USER | LOG_WARNING, text);
    if (deliver_locked(record.data(), record.size()))
        dropped_.reported();
}

void Syslog::vlog(int priority, const char *fmt, va_list ap)
{
    int saved_errno = errno;
    // As glibc: bits outside the facility and the level are dropped before the mask.
    priority &= LOG_PRIMASK | LOG_FACMASK;
    LogOrigin from{nullptr, 0};
    bool passed;
    {
        std::lock_guard<std::mutex> lock(mu_);
        passed = (LOG_MASK(LOG_PRI(priority)) & mask_) != 0;
        if ((priority & LOG_FACMASK) == 0)
            priority |= facility_;
        from.tag = ident_ ? ident_ : program_invocation_short_name;
        from.pid = with_pid_ ? getpid() : 0;
    }
    if (passed) {
        errno = saved_errno;
        sink_.load()->vlog(from, priority, fmt, ap);
    }
    errno = saved_errno;
}

void Syslog::log(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(priority, fmt, ap);
    va_end(ap);
}

void Syslog::open(const char *ident, int option, int facility)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (ident)
            ident_ = ident;
        with_pid_ = (option & LOG_PID) != 0;
        if ((facility & ~LOG_FACMASK) == 0)
            facility_ = facility;
    }
    if (option & (LOG_CONS | LOG_PERROR))
        log(LOG_USER | LOG_WARNING, "%s, LOG_CONS and LOG_PERROR refused: a log line never "
                                    "waits for a console or standard error", "openlog");
}

int Syslog::set_mask(int mask)
{
    std::lock_guard<std::mutex> lock(mu_);
    int before = mask_;
    if (mask != 0)
        mask_ = mask;
    return before;
}

void Syslog::close()
{
    std::lock_guard<std::mutex> lock(mu_);
    ident_ = nullptr;
}
