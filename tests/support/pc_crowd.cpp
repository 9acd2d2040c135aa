#include "pc_crowd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pc_link.h"

namespace vt {

const char *crowd_name(CrowdKind kind)
{
    switch (kind) {
    case CrowdKind::silent:
        return "silent";
    case CrowdKind::late:
        return "late";
    case CrowdKind::still_sending:
        return "still_sending";
    }
    return "?";
}

PcCrowd::PcCrowd(CrowdKind kind, int size, std::string request, Millis late_after,
                 std::string source)
    : kind_(kind), size_(size), request_(std::move(request)), late_after_(late_after),
      source_(std::move(source))
{
}

bool PcCrowd::open()
{
    members_.resize((size_t)size_);
    for (Member &m : members_) {
        m.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPcPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A server whose listen queue is full leaves the connect waiting for minutes:
        // bounded, it fails instead (connect honours the send time-out).
        timeval bound{10, 0};
        if (m.fd >= 0)
            setsockopt(m.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (m.fd < 0 || (!source_.empty() &&
                         (inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
                          bind(m.fd, (sockaddr *)&from, sizeof from) != 0)) ||
            connect(m.fd, (sockaddr *)&addr, sizeof addr) != 0)
            return false;
    }
    driver_ = std::thread([this] { run(); });
    return true;
}

void PcCrowd::step(Member &m, short revents, bool send_due)
{
    // Called with mu_ held. Readiness ignored by this early return is not lost, since the next
    // poll reports it again.
    if (send_due && !m.sent) {
        m.sent = send(m.fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
                 (ssize_t)request_.size();
        return;
    }
    if ((revents & POLLOUT) && !m.cut) {
        static const std::string filler(1024, 'y');
        // EAGAIN only means the socket buffer is full; another error shows that the peer no longer
        // takes data.
        if (send(m.fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
            m.cut = true;
    }
    // `ended` and `cut` are separate because a server can finish its own stream and still accept
    // filler for a while.
    if (!m.ended && (revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[512];
        ssize_t n = recv(m.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            m.got.append(buf, (size_t)n);
        else if (n == 0 || errno != EAGAIN)
            m.ended = true;
    }
}

void PcCrowd::run()
{
    auto opened = std::chrono::steady_clock::now();
    std::vector<pollfd> fds(members_.size());
    while (!stop_) {
        // Still-sending members are due from the first round, late ones once `late_after_` has
        // passed since the thread began, and silent ones at no time.
        bool send_due = kind_ == CrowdKind::still_sending ||
                        (kind_ == CrowdKind::late &&
                         std::chrono::steady_clock::now() - opened >= late_after_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t i = 0; i < members_.size(); ++i) {
                const Member &m = members_[i];
                short events = m.ended ? 0 : POLLIN;
                if (m.sent && !m.cut && kind_ == CrowdKind::still_sending)
                    events |= POLLOUT;
                // A member with nothing to wait for gets fd -1, because poll reports hang-ups and
                // errors even with no events requested and would then return at once in every
                // round.
                fds[i] = pollfd{events ? m.fd : -1, events, 0};
            }
        }
        // Late members are checked more often until their time comes, so they send at most about
        // 50 ms after it. The timeout also bounds how long close() waits for the thread.
        int timeout = kind_ == CrowdKind::late && !send_due ? 50 : 100;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 0; i < members_.size(); ++i)
            step(members_[i], fds[i].revents, send_due);
    }
}

int PcCrowd::count(bool Member::*flag) const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Member &m : members_)
        n += m.*flag;
    return n;
}

int PcCrowd::ended() const
{
    return count(&Member::ended);
}

int PcCrowd::cut() const
{
    return count(&Member::cut);
}

int PcCrowd::got_exactly(const std::string &response) const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Member &m : members_)
        n += m.ended && m.got == response;
    // A match counts only after the end of the stream, as more bytes could still follow before it.
    return n;
}

bool PcCrowd::wait_ended(int n, Millis timeout) const
{
    return wait_until([&] { return ended() >= n; }, timeout);
}

void PcCrowd::close()
{
    // The order matters: run() uses members_ and their descriptors until it has been joined.
    // Calling this again, as the destructor does, finds an empty list.
    stop_ = true;
    if (driver_.joinable())
        driver_.join();
    for (Member &m : members_)
        if (m.fd >= 0)
            ::close(m.fd);
    members_.clear();
}

int pc_port_connections()
{
    std::ifstream in("/proc/self/net/tcp");
    if (!in)
        return -1;
    std::string line;
    std::getline(in, line); // the heading
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        bool ours = local.size() > 5 && local.compare(local.size() - 5, 5, ":1EC6") == 0;
        n += ours && (state == "01" || state == "03" || state == "08");
    }
    return n;
}

} // namespace vt
