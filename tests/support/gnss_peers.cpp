#include "gnss_peers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peers.h"

namespace vt {

std::string receiver_sim_bin()
{
    return tool_path("VESK_RECEIVER_SIM", VT_RECEIVER_SIM_BIN);
}

std::string gpsd_bin()
{
    return tool_path("VESK_GPSD", "/usr/sbin/gpsd");
}

std::string nmea_recording(const std::string &name)
{
    return tool_path("VESK_NMEA_DIR", VT_NMEA_DIR) + "/" + name;
}

// ---- ReceiverSim ----

bool ReceiverSim::start(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{receiver_sim_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<Process>();
    // The simulator counts as started once it prints a line beginning "ready ", for which it has
    // ten seconds.
    return proc_->start(argv) && proc_->wait_line_prefix("ready ", 10000ms);
}

std::vector<std::string> ReceiverSim::sent() const
{
    std::vector<std::string> out;
    if (!proc_)
        return out;
    // "sent " is five characters, so "sent $GPRMC,1" yields "$GPRMC,1"; other output is skipped.
    for (const auto &l : proc_->lines())
        if (l.rfind("sent ", 0) == 0)
            out.push_back(l.substr(5));
    return out;
}

// ---- Gpsd ----

namespace {

sockaddr_in gpsd_address()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2947);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Each probe is a real connection closed at once, so gpsd may see several short-lived clients
// before the test's own.
bool accepts_clients()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = gpsd_address();
    bool ok = fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

bool Gpsd::start_on(const std::string &device, Millis timeout)
{
    // Kept off the private system bus the tests export: gpsd would publish fixes there.
    std::string cmd = "unset DBUS_SYSTEM_BUS_ADDRESS; exec " + gpsd_bin() + " -N -n -b -F " +
                      dir_ + "/gpsd.sock " + device + " 2>>" + log_path();
    proc_ = std::make_unique<Process>();
    if (!proc_->start({"/bin/sh", "-c", cmd}))
        return false;
    return wait_until([&] { return !proc_->running() || accepts_clients(); }, timeout) &&
           proc_->running();
}

bool Gpsd::add_device(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sock = dir_ + "/gpsd.sock";
    // A path as long as sun_path is refused too: one byte must remain for the terminating NUL,
    // which the zeroed struct supplies.
    if (sock.size() >= sizeof a.sun_path)
        return false;
    std::memcpy(a.sun_path, sock.c_str(), sock.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // For the default device this sends "+/dev/gnsspty0\r\n", and gpsd accepts it with a reply
    // starting "OK".
    std::string cmd = "+" + path + "\r\n";
    char reply[64] = {};
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0 &&
              write(fd, cmd.data(), cmd.size()) == (ssize_t)cmd.size() &&
              read(fd, reply, sizeof reply - 1) > 0 && std::strncmp(reply, "OK", 2) == 0;
    close(fd);
    return ok;
}

// ---- ScriptedGpsd ----

bool ScriptedGpsd::listen()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    int one = 1;
    // Without this, connections of an earlier server still in TIME_WAIT could make the bind fail.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = gpsd_address();
    if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // The thread starts last because run() uses listen_fd_ without a lock and expects it to be
    // listening.
    thread_ = std::thread(&ScriptedGpsd::run, this);
    return true;
}

void ScriptedGpsd::stop()
{
    // The thread must be joined before any descriptor is closed, as it may be polling them; its 20
    // ms poll timeout bounds the delay in noticing stop_. A second call, such as the destructor's,
    // finds nothing left to do.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_)
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void ScriptedGpsd::run()
{
    while (!stop_) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The poll set is a copy, so mu_ is free during the wait. A connection whose peer has
            // closed no longer asks for POLLIN, since end of file stays readable and would wake
            // every poll at once. Entries with fd -1 are ignored by poll.
            for (const auto &c : conns_)
                fds.push_back({c.fd, (short)(c.peer_closed ? 0 : POLLIN), 0});
        }
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        // This must come before the lock below: accept_one() takes mu_ itself, and the mutex is
        // not recursive. The new connection is first polled in the next round.
        if (fds[0].revents & POLLIN)
            accept_one();
        std::lock_guard<std::mutex> lock(mu_);
        // Slot 0 is the listener. Connections are looked up again by descriptor because
        // close_latest() may have set one to -1 while poll was waiting.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                for (auto &c : conns_)
                    if (c.fd == fds[i].fd && c.fd >= 0)
                        read_from(c);
    }
}

void ScriptedGpsd::accept_one()
{
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    Conn c;
    c.fd = fd;
    c.accepted = std::chrono::steady_clock::now();
    conns_.push_back(std::move(c));
}

// Called with mu_ held, so the read must not block. Zero bytes or a real error marks the peer as
// gone; EAGAIN and EINTR leave the connection open.
void ScriptedGpsd::read_from(Conn &c)
{
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
        c.in.append(buf, (size_t)n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        c.peer_closed = true;
}

int ScriptedGpsd::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return (int)conns_.size();
}

bool ScriptedGpsd::wait_connections(int n, Millis timeout) const
{
    return wait_until([&] { return connections() >= n; }, timeout);
}

std::string ScriptedGpsd::received(int i) const
{
    std::lock_guard<std::mutex> lock(mu_);
    // An index not reached yet gives an empty string, which lets wait_received() begin before the
    // connection exists.
    return i < (int)conns_.size() ? conns_[(size_t)i].in : std::string();
}

bool ScriptedGpsd::wait_received(int i, size_t bytes, Millis timeout) const
{
    return wait_until([&] { return received(i).size() >= bytes; }, timeout);
}

bool ScriptedGpsd::closed_by_peer(int i) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return i < (int)conns_.size() && conns_[(size_t)i].peer_closed;
}

std::chrono::steady_clock::time_point ScriptedGpsd::accepted_at(int i) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return i < (int)conns_.size() ? conns_[(size_t)i].accepted
                                  : std::chrono::steady_clock::time_point{};
}

bool ScriptedGpsd::send(const std::string &bytes)
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (conns_.empty() || conns_.back().fd < 0)
            return false;
        fd = conns_.back().fd;
    }
    // Sending happens outside the lock, so a full socket buffer does not keep run() from reading.
    // A short send continues from `off`, and a vanished peer gives false instead of SIGPIPE.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

void ScriptedGpsd::close_latest()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!conns_.empty() && conns_.back().fd >= 0) {
        close(conns_.back().fd);
        conns_.back().fd = -1;
    }
}

} // namespace vt
