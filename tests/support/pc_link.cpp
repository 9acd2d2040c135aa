#include "pc_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vt {

bool PcConnection::open()
{
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
}

bool PcConnection::connect(int port)
{
    if ((fd_ < 0 || connected_) && !open())
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, (sockaddr *)&addr, sizeof addr) < 0) {
        close();
        return false;
    }
    connected_ = true;
    return true;
}

bool PcConnection::send(const std::string &bytes)
{
    return fd_ >= 0 &&
           ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

bool PcConnection::readable(Millis timeout)
{
    pollfd pfd{fd_, POLLIN, 0};
    // A hang-up or error also counts as readable, so the recv that follows reports it.
    return fd_ >= 0 && poll(&pfd, 1, (int)timeout.count()) > 0;
}

std::string PcConnection::read_all(Millis timeout)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (fd_ >= 0 && !eof_) {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(left))
            break;
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            error_ = n < 0 ? errno : 0;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

void PcConnection::reset()
{
    if (fd_ < 0)
        return;
    // Lingering for zero seconds makes close() send a reset and discard unsent data.
    linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
}

void PcConnection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    connected_ = false;
    eof_ = false;
    error_ = 0;
}

PcExchange pc_request(const std::string &request, Millis timeout, int port)
{
    PcExchange x;
    PcConnection c;
    if (!c.open())
        return x;
    auto began = std::chrono::steady_clock::now();
    x.connected = c.connect(port);
    if (x.connected) {
        x.sent = request.empty() || c.send(request);
        x.response = c.read_all(timeout);
        x.closed = c.closed();
        x.error = c.error();
    }
    x.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
               .count();
    return x;
}

std::string nul_padded(const std::string &text, size_t size)
{
    std::string out = text;
    // Longer text is cut: size 4 turns "ab" into "ab" plus two NULs, and "abcdef" into "abcd".
    out.resize(size, '\0');
    return out;
}

int hold_pc_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPcPort);
    // Connections an earlier vesk of this namespace ended first linger in TIME_WAIT on
    // the port; they would make a plain bind fail.
    int reuse = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // The caller owns the returned descriptor and frees the port by closing it. The zeroed address
    // means all local interfaces.
    if (fd >= 0 && bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && listen(fd, 4) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool tcp_info_counts_retransmits()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tcp_info info{};
    socklen_t len = sizeof info;
    bool full = fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                len >= offsetof(tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans;
    if (fd >= 0)
        ::close(fd);
    return full;
}

} // namespace vt
