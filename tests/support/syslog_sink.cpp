/*
 * Receives syslog datagrams on a Unix socket, parses them and lets a test query or wait for the
 * result. LogSocket owns the bound descriptor; the thread of SyslogSink drains it in run(), puts
 * each datagram through parse_syslog() and appends it to entries_ or unparsed_ under mu_, then
 * wakes the waiters on cv_. The queries take the same mutex and see lines in arrival order. A test
 * that counts lines calls caught_up() first, since a line already sent may still be queued.
 */
#include "syslog_sink.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vt {

// In "<14>Jan  1 00:00:00 vesk[123]: up" the '>' is at 3, so the tag starts at 3 + 1 + 16 = 20 and
// runs to the next ": ". The priority is stored before the tag is checked, so `out` counts only
// when this returns true.
bool parse_syslog(const std::string &d, LogEntry &out)
{
    if (d.size() < 3 || d[0] != '<')
        return false;
    size_t gt = d.find('>');
    if (gt == std::string::npos)
        return false;
    int pri = std::atoi(d.substr(1, gt - 1).c_str());
    // The facility stays unshifted, as the LOG_* constants have it: 14 gives 8 (LOG_USER) and
    // level 6 (LOG_INFO).
    out.facility = pri & ~7;
    out.level = pri & 7;
    // "Mmm dd hh:mm:ss " is 16 characters.
    size_t tag_start = gt + 1 + 16;
    size_t colon = d.find(": ", tag_start);
    if (tag_start > d.size() || colon == std::string::npos)
        return false;
    out.tag = d.substr(tag_start, colon - tag_start);
    // A pid suffix is cut, so "vesk[123]" is found under the tag "vesk" whichever process wrote
    // it.
    size_t bracket = out.tag.find('[');
    if (bracket != std::string::npos)
        out.tag.erase(bracket);
    out.text = d.substr(colon + 2);
    return true;
}

// Failure is not thrown: fd_ stays or becomes -1, which SyslogSink::ok() reports.
LogSocket::LogSocket(std::string path, int rcvbuf) : path_(std::move(path))
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the zeroed address supplies.
    if (path_.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    // bind() fails with EADDRINUSE if the name exists, even when no process holds that socket any
    // more.
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // The result is ignored because a refusal only leaves the default buffer size.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    if (bind(fd_, (sockaddr *)&addr, sizeof addr) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

LogSocket::~LogSocket()
{
    // Without a bound socket the path is left alone, since a file there is not this object's.
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

SyslogSink::SyslogSink(const std::string &path) : socket_(path, 4 << 20)
{
    if (ok())
        thread_ = std::thread(&SyslogSink::run, this);
}

// The thread stops first; the socket closes after it, as a member.
SyslogSink::~SyslogSink()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

// vesk never waits for its log receiver: a line sent while the receiver's queue (or vesk's
// own socket buffer, about 280 short lines) is full is dropped and only counted. So the
// receiver must keep up with a burst on a busy machine: it runs at a real-time priority
// where it may (as root), so it is woken the moment a line comes rather than when a CPU
// is free, and takes whatever the socket holds in one call, outside the lock.
void SyslogSink::run()
{
    sched_param prio{};
    prio.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio);

    constexpr unsigned kBatch = 64;
    constexpr size_t kSize = 8192;
    std::vector<char> bufs(kBatch * kSize);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    while (!stop_) {
        // The 50 ms limit bounds how long the destructor's join() waits, as setting stop_ does not
        // wake poll().
        pollfd pfd{socket_.fd(), POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {&bufs[i * kSize], kSize};
            // The kernel writes result fields into these headers, so they are rebuilt for each
            // call.
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(socket_.fd(), msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            continue;
        // One time serves the whole batch, so up to 64 lines can share the same `received`.
        auto now = std::chrono::steady_clock::now();
        std::vector<LogEntry> got;
        std::vector<std::string> bad;
        got.reserve((size_t)n);
        for (int i = 0; i < n; ++i) {
            std::string datagram(&bufs[i * kSize], msgs[i].msg_len);
            LogEntry e;
            if (!parse_syslog(datagram, e)) {
                bad.push_back(std::move(datagram));
                continue;
            }
            e.received = now;
            got.push_back(std::move(e));
        }
        // Parsing is done by now, so readers are held up only while the lines are moved in.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &e : got)
            entries_.push_back(std::move(e));
        for (auto &d : bad)
            unparsed_.push_back(std::move(d));
        cv_.notify_all();
    }
}

std::vector<LogEntry> SyslogSink::entries(const std::string &tag) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LogEntry> out;
    for (const auto &e : entries_)
        if (e.tag == tag)
            out.push_back(e);
    return out;
}

void SyslogSink::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
    unparsed_.clear();
}

// Takes no lock itself: entries() locks mu_, which is not recursive, so a caller must not hold it.
std::vector<std::string> SyslogSink::texts(const std::string &tag) const
{
    std::vector<std::string> out;
    for (const auto &e : entries(tag))
        out.push_back(e.text);
    return out;
}

int SyslogSink::count(const std::string &text, const std::string &tag) const
{
    auto t = texts(tag);
    return (int)std::count(t.begin(), t.end(), text);
}

int SyslogSink::count_prefix(const std::string &prefix, const std::string &tag) const
{
    auto t = texts(tag);
    return (int)std::count_if(t.begin(), t.end(),
                              [&](const std::string &x) { return x.rfind(prefix, 0) == 0; });
}

// Lines already kept count too, because the condition is tested before the first wait. To wait for
// a new occurrence, call clear() first or raise `n`.
bool SyslogSink::wait_for(const std::string &text, Millis timeout, int n,
                          const std::string &tag) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry &e) {
                   return e.tag == tag && e.text == text;
               }) >= n;
    });
}

bool SyslogSink::wait_for_prefix(const std::string &prefix, Millis timeout,
                                 const std::string &tag) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return std::any_of(entries_.begin(), entries_.end(), [&](const LogEntry &e) {
            return e.tag == tag && e.text.rfind(prefix, 0) == 0;
        });
    });
}

bool SyslogSink::caught_up(Millis timeout)
{
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (!ok() || getsockname(socket_.fd(), (sockaddr *)&addr, &len) < 0)
        return false;
    // The number makes each barrier's text unique, so one left from an earlier call cannot satisfy
    // this wait.
    std::string text = "caught up " + std::to_string(++barriers_);
    std::string datagram = "<14>Jan  1 00:00:00 vt-barrier: " + text;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ssize_t sent = sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr *)&addr, len);
    close(fd);
    return sent == (ssize_t)datagram.size() && wait_for(text, timeout, 1, "vt-barrier");
}

std::vector<std::string> SyslogSink::unparsed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return unparsed_;
}

std::optional<LogEntry> SyslogSink::find(const std::string &text, const std::string &tag) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &e : entries_)
        if (e.tag == tag && e.text == text)
            return e;
    return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point>
SyslogSink::received_at(const std::string &text, int n, const std::string &tag) const
{
    std::lock_guard<std::mutex> lock(mu_);
    // `n` drops only on a match: with n = 2 the first match leaves 1 and the second reaches 0 and
    // is returned.
    for (const auto &e : entries_)
        if (e.tag == tag && e.text == text && --n == 0)
            return e.received;
    return std::nullopt;
}

// The 5 s limit stays set on the caller's socket. A timeout, an error and an empty datagram all
// give "".
std::string next_datagram(int fd)
{
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

bool datagram_waiting(int fd)
{
    char byte;
    // MSG_PEEK leaves the datagram queued for next_datagram(); an empty one returns 0 and still
    // counts as waiting.
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

} // namespace vt
