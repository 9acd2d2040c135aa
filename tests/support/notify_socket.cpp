/*
 * Receives service notifications on a datagram socket bound by the constructor, one message per
 * read and each read limited in time. If setup fails the descriptor stays -1, and reads return ""
 * at once.
 */
#include "notify_socket.h"

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vt {

NotifySocket::NotifySocket(const std::string &tag)
{
    std::string name = "vesk-test-notify-" + tag + "-" + std::to_string(getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract: a NUL, then the name; the length counts exactly those bytes.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Passing the full struct size would make the trailing zero bytes part of the abstract name,
    // and senders using address() would miss it.
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        close(fd_);
        fd_ = -1;
    }
    address_ = "@" + name;
}

NotifySocket::~NotifySocket()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string NotifySocket::next(Millis timeout)
{
    pollfd pfd{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&pfd, 1, (int)timeout.count()) != 1)
        return "";
    char buf[512];
    // One recv takes one datagram; anything past 512 bytes of it is lost.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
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

} // namespace vt
