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
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

std::string NotifySocket::next_kind(bool status, Millis timeout)
{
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
