/*
 * Reads a process's dirty memory out of /proc, reduces samples to percentiles, counts syslog
 * messages and times request/reply exchanges on sockets. LogCounter runs a receiver thread from
 * construction to destruction; it shares with the callers only atomic counters and a stop flag, so
 * counts can be read while messages arrive. An exchange goes from local_exchange through exchange,
 * which owns the descriptor and the clock, to talk, which moves the bytes.
 */
#include "perf_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "SocketHandler.h"

namespace vb {

namespace {

std::string anonymous_kind(unsigned long start, unsigned long size_kib)
{
    // Size is tested before alignment, so a mapping of 8 MiB or more counts as a stack even when
    // it starts on a 64 MiB boundary.
    if (size_kib >= 8192)
        return "thread stacks";
    // 64 MiB is 0x4000000: a start of 0x7f0004000000 passes, 0x7f0002000000 does not.
    if (start % (64UL << 20) == 0)
        return "malloc arenas";
    return "other anonymous";
}

// What a mapping's first line in smaps says it holds.
std::string mapping_kind(const std::string &header, unsigned long size_kib)
{
    std::istringstream f(header);
    std::string range, perms, off, dev, inode, name;
    f >> range >> perms >> off >> dev >> inode;
    // The rest of the line is taken whole because a path may contain spaces.
    std::getline(f >> std::ws, name);
    // Without a slash rfind gives npos, and npos + 1 is 0, so "[heap]" stays whole while
    // "/usr/lib/libc.so.6" becomes "libc.so.6".
    if (!name.empty())
        return name.substr(name.rfind('/') + 1);
    // stoul stops at the '-' of the range, which leaves the start address.
    return anonymous_kind(std::stoul(range, nullptr, 16), size_kib);
}

} // namespace

std::vector<std::pair<std::string, long>> dirty_by_mapping(pid_t pid)
{
    std::map<std::string, long> kib;
    std::istringstream in(vt::read_text("/proc/" + std::to_string(pid) + "/smaps"));
    std::string header;
    unsigned long size = 0;
    for (std::string line; std::getline(in, line);) {
        // A header has the '-' of its address range before the ':' of its device. In "Size: 132
        // kB" there is no '-', so find gives npos and the test fails.
        if (line.find(':') > line.find('-')) {
            header = line; // a mapping's first line: range, perms, offset, dev, inode, name
            continue;
        }
        long value = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        // The kernel prints Size ahead of Private_Dirty, so `size` already belongs to the current
        // mapping when the kind is chosen.
        if (line.rfind("Size:", 0) == 0)
            size = (unsigned long)value;
        else if (line.rfind("Private_Dirty:", 0) == 0 && value > 0)
            kib[mapping_kind(header, size)] += value;
    }
    std::vector<std::pair<std::string, long>> out(kib.begin(), kib.end());
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return out;
}

double percentile(std::vector<double> v, double p)
{
    // NaN marks a round without the figure; sorting it among the others would be undefined.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // The rank falls between two samples and is interpolated: for 1, 2, 3, 4 and p = 50 it is 1.5,
    // giving 2 + (3 - 2) * 0.5 = 2.5. p must lie within 0 to 100; at 100 `hi` is clamped to the
    // last sample.
    double rank = p / 100.0 * (double)(v.size() - 1);
    size_t lo = (size_t)rank;
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - (double)lo);
}

// ---- LogCounter ----

LogCounter::LogCounter(std::vector<std::string> tags, std::vector<std::string> patterns,
                       const std::string &path)
    : tags_(std::move(tags)), patterns_(std::move(patterns)), socket_(path, 8 << 20),
      counts_((tags_.size() + 1) * patterns_.size())
{
    // Without a socket no thread starts and every count stays 0.
    if (ok())
        thread_ = std::thread(&LogCounter::run, this);
}

// The thread stops first; the socket closes after it, as a member.
LogCounter::~LogCounter()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

long LogCounter::count(size_t tag, size_t pattern) const
{
    // One row per tag: with 6 patterns, tag 1 and pattern 2 are at index 8. The row at
    // tags_.size() holds all other senders.
    return counts_[tag * patterns_.size() + pattern].load();
}

void LogCounter::reset()
{
    // Messages still queued in the socket are counted after the reset.
    for (auto &c : counts_)
        c = 0;
}

bool LogCounter::wait_count(size_t tag, size_t pattern, long n, Millis timeout) const
{
    return vt::wait_until([&] { return count(tag, pattern) >= n; }, timeout);
}

// glibc writes "<PRI>Mmm dd hh:mm:ss TAG: TEXT", or "TAG[PID]: " with LOG_PID.
size_t LogCounter::tag_of(const char *msg, size_t len) const
{
    const char *gt = static_cast<const char *>(std::memchr(msg, '>', len));
    // 16 is the 15-character time plus a space: in "<14>Jan  2 03:04:05 vesk: x" the '>' is at 3
    // and the tag at 20. With no '>' start is len, so no tag can match.
    size_t start = gt ? (size_t)(gt - msg) + 1 + 16 : len;
    for (size_t t = 0; t < tags_.size(); ++t) {
        const std::string &tag = tags_[t];
        // The byte after the tag must be ':' or '[', or a tag would also match a longer one that
        // begins with it; the length test keeps that byte inside the message.
        if (start + tag.size() < len && std::memcmp(msg + start, tag.data(), tag.size()) == 0 &&
            (msg[start + tag.size()] == ':' || msg[start + tag.size()] == '['))
            return t;
    }
    return tags_.size();
}

void LogCounter::take(const char *msg, size_t len)
{
    size_t base = tag_of(msg, len) * patterns_.size();
    // One message can raise several counters, but each at most once.
    for (size_t i = 0; i < patterns_.size(); ++i)
        if (memmem(msg, len, patterns_[i].data(), patterns_[i].size()))
            ++counts_[base + i];
}

void LogCounter::run()
{
    constexpr unsigned batch = 64;
    constexpr size_t each = 2048;
    std::vector<char> store(batch * each);
    iovec iov[batch];
    mmsghdr msgs[batch];
    while (!stop_) {
        pollfd pfd{socket_.fd(), POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ when no messages come.
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        std::memset(msgs, 0, sizeof msgs);
        for (unsigned i = 0; i < batch; ++i) {
            iov[i] = {store.data() + i * each, each};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_DONTWAIT takes what is queued, up to 64 messages, instead of waiting for a full
        // batch. On an error n is -1 and the loop below does nothing.
        int n = recvmmsg(socket_.fd(), msgs, batch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i)
            take(store.data() + (size_t)i * each, msgs[i].msg_len);
    }
}

// ---- Timed exchanges ----

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sends `request` on a connected socket and reads until the peer closes.
bool talk(int fd, const std::string &request, Millis timeout, std::string &reply)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
        return false;
    // One deadline covers the whole reply, so a peer that trickles bytes cannot extend it.
    auto end = Clock::now() + timeout;
    char buf[1024];
    for (;;) {
        int left = (int)std::chrono::duration_cast<Millis>(end - Clock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) != 1)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        reply.append(buf, (size_t)n);
    }
}

Exchange exchange(int fd, const sockaddr *addr, socklen_t len, const std::string &request,
                  Millis timeout)
{
    Exchange x;
    auto t0 = Clock::now();
    // The && chain stops at the first failure; a reply cut short by the timeout leaves its partial
    // text in x.reply with ok false.
    x.ok = fd >= 0 && connect(fd, addr, len) == 0 && talk(fd, request, timeout, x.reply);
    // Read before close, so that closing is not part of the figure.
    x.ms = ms_since(t0);
    if (fd >= 0)
        close(fd);
    return x;
}

} // namespace

Exchange local_exchange(const std::string &abstract_name, const std::string &request,
                        Millis timeout)
{
    sockaddr_un a;
    socklen_t len = 0;
    // A name that makes no address yields a failed Exchange: with fd -1 the null address is never
    // used.
    if (socket_make_sockaddr_un(abstract_name.c_str(), SOCKET_NAMESPACE_ABSTRACT, &a, &len) < 0)
        return exchange(-1, nullptr, 0, request, timeout);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return exchange(fd, (sockaddr *)&a, len, request, timeout);
}

} // namespace vb
