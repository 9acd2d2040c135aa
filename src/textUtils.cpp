#include "textUtils.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "unique_fd.h"

namespace {

const char position_log[] = "test.txt";

// Counts in `written` what reached the file, also when the write fails part-way.
bool write_all(int fd, const char *data, size_t len, size_t &written)
{
    written = 0;
    while (written < len) {
        ssize_t n = write(fd, data + written, len - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += (size_t)n;
    }
    return true;
}

// Why an append failed: errno, or a file that is not a regular one.
enum class Append { ok, failed, not_regular };

// One write of the whole line, so a line is never interleaved with another writer's. A
// line cut short (a full disk) is taken back, so the file holds whole lines only and the
// next line is not glued to a fragment. O_NONBLOCK: a FIFO's open must not wait for a
// reader; the fstat then refuses anything but a regular file (a FIFO with a reader, a
// device), which would take lines that never reach a disk, or hold the feed up.
Append append_line(const std::string &line)
{
    UniqueFd fd(open(position_log,
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (!fd.valid())
        return Append::failed;
    struct stat before {};
    if (fstat(fd.get(), &before) != 0)
        return Append::failed;
    if (!S_ISREG(before.st_mode))
        return Append::not_regular;
    size_t written = 0;
    bool ok = write_all(fd.get(), line.data(), line.size(), written);
    int saved = errno;
    if (!ok && written > 0)
        (void)ftruncate(fd.get(), before.st_size);
    if (fd.reset() != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok ? Append::ok : Append::failed;
}

// The first failure of a streak is logged: a full disk or a read-only directory costs one
// line, not one per position.
void log_append_failure(Append result)
{
    if (result == Append::not_regular)
        syslog(LOG_USER | LOG_ERR, "%s, %s is not a regular file, not appended to", "saveText",
               position_log);
    else
        syslog(LOG_USER | LOG_ERR, "%s, cannot append to %s, %d, %s", "saveText", position_log,
               errno, strerror(errno));
}

} // namespace

// A full pipe, a paused terminal or a stream socket nobody reads drops the echo (whole
// lines only; a line cut short goes out before the next one). No stdio buffer, so exit()
// has nothing to flush either.
void PositionEcho::line(const char *data, size_t len)
{
    if (!opened_)
        open_stdout();
    if (fd_ < 0)
        return;
    if (!flush_pending() || !put(data, len)) {
        dropped_.drop();
        return;
    }
    char report[drop_report_size];
    if (pending_len_ == 0 && dropped_.report(report, sizeof report)) {
        syslog(LOG_USER | LOG_WARNING, "%s", report);
        dropped_.reported();
    }
}

// A pipe or a terminal gets an open file description of vesk's own, non-blocking, so that
// whoever shares standard output keeps it as it was.
void PositionEcho::open_stdout()
{
    opened_ = true;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0)
        return;
    if (S_ISREG(st.st_mode)) {
        kind_ = Kind::regular;
        fd_ = STDOUT_FILENO;
    } else if (S_ISSOCK(st.st_mode)) {
        kind_ = Kind::socket;
        fd_ = STDOUT_FILENO;
    } else {
        kind_ = Kind::other;
        own_.reset(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        fd_ = own_.get();
        // Without a descriptor of its own the echo is off: stdout's blocking one could
        // hold the feed up.
        if (fd_ < 0)
            syslog(LOG_USER | LOG_ERR, "%s, cannot echo on standard output, %d, %s", "saveText",
                   errno, strerror(errno));
    }
}

// What of `len` bytes went out, or -1 when none could.
ssize_t PositionEcho::write_some(const char *data, size_t len)
{
    ssize_t n;
    do {
        n = kind_ == Kind::socket ? send(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : write(fd_, data, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// True when the line went out whole, or its start did and the rest waits in pending_.
bool PositionEcho::put(const char *data, size_t len)
{
    if (kind_ == Kind::regular) {
        size_t written = 0;
        return write_all(fd_, data, len, written);
    }
    ssize_t n = write_some(data, len);
    if (n <= 0)
        return false;
    size_t rest = std::min(len - (size_t)n, sizeof pending_);
    std::memcpy(pending_, data + n, rest);
    pending_len_ = rest;
    return true;
}

// True once nothing of an earlier line waits.
bool PositionEcho::flush_pending()
{
    if (pending_len_ == 0)
        return true;
    ssize_t n = write_some(pending_, pending_len_);
    if (n <= 0)
        return false;
    pending_len_ -= (size_t)n;
    std::memmove(pending_, pending_ + n, pending_len_);
    return pending_len_ == 0;
}

void PositionLog::saveText(std::string s)
{
    s += '\n';
    Append result = append_line(s);
    if (result != Append::ok && !failing_)
        log_append_failure(result);
    failing_ = result != Append::ok;
    echo_.line(s.data(), s.size());
}

void stringSplit(const std::string &str, char split, std::vector<std::string> &res)
{
    if (str.empty())
        return;
    // Each field is copied once: the text is walked, never shortened field by field.
    size_t start = 0;
    for (;;) {
        size_t pos = str.find(split, start);
        if (pos == std::string::npos) {
            res.push_back(str.substr(start));
            return;
        }
        res.push_back(str.substr(start, pos - start));
        start = pos + 1;
    }
}

// What a text stream's default formatting writes (general notation, precision 6) is
// printf's %g; the daemon never changes its locale. A stream per number would load
// the C++ locale machinery, some 450 KiB resident, for the same text.
std::string dou2str(double num)
{
    char str[32];
    std::snprintf(str, sizeof str, "%g", num);
    return str;
}

std::string getCurrentTime()
{
    time_t rawtime = time(nullptr);
    tm timeinfo{};
    char buf[64];
    // The reentrant forms give the same text as localtime and asctime without their
    // process-wide result storage.
    if (!localtime_r(&rawtime, &timeinfo) || !asctime_r(&timeinfo, buf))
        return std::string();
    std::string currentTime = buf;
    if (!currentTime.empty())
        currentTime.pop_back();
    return currentTime;
}
