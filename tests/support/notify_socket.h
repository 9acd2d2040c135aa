// A service manager's notification socket, as systemd gives one to a Type=notify service:
// an abstract datagram socket whose address goes to the service in NOTIFY_SOCKET, taking
// each sender's credentials (SO_PASSCRED) as the manager does.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "process.h"

namespace vt {

class NotifySocket {
public:
    // Binds a new abstract address named after `tag` and this process.
    explicit NotifySocket(const std::string &tag);
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    ~NotifySocket();

    bool ok() const { return fd_ >= 0; }
    // The NOTIFY_SOCKET value: "@" and the abstract name.
    const std::string &address() const { return address_; }
    // The next datagram's text, or "" when none comes within `timeout`.
    std::string next(Millis timeout);
    // The next datagram that is a STATUS= line (next_status) or is not one (next_state),
    // skipping the other kind; "" when none comes within `timeout`.
    std::string next_status(Millis timeout) { return next_kind(true, timeout); }
    std::string next_state(Millis timeout) { return next_kind(false, timeout); }
    // The process that sent the datagram next() read last; -1 when it came without
    // credentials.
    pid_t last_sender() const { return last_sender_; }

    // A manager that stalls: fills its queue with datagrams of its own until the kernel
    // takes no more, so that the next send to it either waits or is refused. False when
    // the queue never filled.
    bool fill();
    // Reads and drops everything queued; the number read.
    int drain();
    // Closes the socket early: a sender waiting for room in its queue is let go.
    void close();

private:
    std::string next_kind(bool status, Millis timeout);

    int fd_ = -1;
    std::string address_;
    sockaddr_un addr_{};
    socklen_t addr_len_ = 0;
    pid_t last_sender_ = -1;
};

// The STATUS= lines a NotifySocket receives, kept in order, split into their parts.
class StatusLog {
public:
    explicit StatusLog(NotifySocket &socket) : socket_(socket) {}
    // Waits until a line received from the `from`th on has `part` as one of its parts.
    bool wait_part(const std::string &part, Millis timeout = 10000ms, size_t from = 0);
    // The lines' parts that start with `prefix`, one a line ("" where a line has none),
    // of every line received so far.
    std::vector<std::string> parts(const std::string &prefix);
    // Lines received so far.
    size_t size();

private:
    void take(Millis timeout);
    void drain();

    NotifySocket &socket_;
    std::vector<std::string> lines_;
};

} // namespace vt
