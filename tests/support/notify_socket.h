// A service manager's notification socket, as systemd gives one to a Type=notify service:
// an abstract datagram socket whose address goes to the service in NOTIFY_SOCKET.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace vt {

// True when vesk was built with libsystemd, so that it notifies at all.
constexpr bool vesk_notifies =
#ifdef VT_HAVE_SYSTEMD
    true;
#else
    false;
#endif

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

private:
    std::string next_kind(bool status, Millis timeout);

    int fd_ = -1;
    std::string address_;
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
