#include "notify_socket.h"

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "SocketHandler.h"

namespace vt {

NotifySocket::NotifySocket(const std::string &tag)
{
    std::string name = "vesk-test-notify-" + tag + "-" + std::to_string(getpid());
    sockaddr_un addr{};
    socklen_t len = 0;
    // An invalid descriptor for a name the address cannot hold.
    if (socket_make_sockaddr_un(name.c_str(), SOCKET_NAMESPACE_ABSTRACT, &addr, &len) == 0)
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
                     setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0))
        close();
    address_ = "@" + name;
    addr_ = addr;
    addr_len_ = len;
}

NotifySocket::~NotifySocket()
{
    close();
}

void NotifySocket::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string NotifySocket::next(Millis timeout)
{
    pollfd pfd{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&pfd, 1, (int)timeout.count()) != 1)
        return "";
    char buf[512];
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(ucred))];
    } control;
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    last_sender_ = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            last_sender_ = cred.pid;
        }
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

bool NotifySocket::fill()
{
    if (fd_ < 0)
        return false;
    // A sender's own buffer can run out before the queue does (each queued datagram is
    // charged to the socket that sent it), so each refusal is tried again on a new
    // socket: only a refusal on a fresh one is the queue's.
    for (int senders = 0; senders < 1000; ++senders) {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        int sent = 0;
        while (sendto(s, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&addr_),
                      addr_len_) == 1)
            ++sent;
        int err = errno;
        ::close(s);
        if (err != EAGAIN)
            return false;
        if (sent == 0)
            return true;
    }
    return false;
}

int NotifySocket::drain()
{
    int n = 0;
    while (fd_ >= 0 && recv(fd_, nullptr, 0, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

std::string NotifySocket::next_kind(bool status, Millis timeout)
{
    // One deadline covers the whole search, so skipped datagrams do not extend it. The remainder
    // is clamped to zero because poll treats a negative timeout as endless.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        std::string d = next(std::max(left, Millis(0)));
        if (d.empty() || (d.rfind("STATUS=", 0) == 0) == status)
            return d;
    }
}

namespace {

std::vector<std::string> split_parts(const std::string &line)
{
    std::vector<std::string> out;
    std::string rest = line.substr(7); // after "STATUS="
    for (size_t at; (at = rest.find(", ")) != std::string::npos; rest.erase(0, at + 2))
        out.push_back(rest.substr(0, at));
    out.push_back(rest);
    return out;
}

} // namespace

void StatusLog::take(Millis timeout)
{
    std::string d = socket_.next_status(timeout);
    if (!d.empty())
        lines_.push_back(d);
}

bool StatusLog::wait_part(const std::string &part, Millis timeout, size_t from)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (size_t i = from;; ++i) {
        while (i >= lines_.size()) {
            auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
            if (left <= Millis(0))
                return false;
            take(left);
        }
        auto p = split_parts(lines_[i]);
        if (std::find(p.begin(), p.end(), part) != p.end())
            return true;
    }
}

void StatusLog::drain()
{
    for (size_t n = lines_.size();; n = lines_.size()) {
        take(Millis(0));
        if (lines_.size() == n)
            return;
    }
}

std::vector<std::string> StatusLog::parts(const std::string &prefix)
{
    drain();
    std::vector<std::string> out;
    for (const auto &l : lines_) {
        std::string found;
        for (const auto &p : split_parts(l))
            if (p.rfind(prefix, 0) == 0)
                found = p;
        out.push_back(found);
    }
    return out;
}

size_t StatusLog::size()
{
    drain();
    return lines_.size();
}

} // namespace vt
