// A PC on vesk's command port, TCP 127.0.0.1:7878: the one client of the tests and the
// bench.
#pragma once

#include <string>

#include "process.h"

namespace vt {

constexpr int kPcPort = 7878;

// One connection to the command port, closed on destruction.
class PcConnection {
public:
    PcConnection() = default;
    PcConnection(const PcConnection &) = delete;
    PcConnection &operator=(const PcConnection &) = delete;
    ~PcConnection() { close(); }

    // A fresh socket, not yet connected: what is timed can then begin at the connect.
    bool open();
    // Connects the socket open() made, or a fresh one.
    bool connect(int port = kPcPort);
    bool send(const std::string &bytes);
    // Reads until the peer closes or `timeout` passes; closed() tells which.
    std::string read_all(Millis timeout = 10000ms);
    // The stream ended: an orderly end, or a failed receive whose errno error() gives.
    bool closed() const { return eof_; }
    int error() const { return error_; }
    // For writes the methods do not shape, such as a flood without end.
    int fd() const { return fd_; }
    // Whether anything (data or the close) has arrived within `timeout`.
    bool readable(Millis timeout);
    // Closes with a reset instead of an orderly end.
    void reset();
    void close();

private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    int error_ = 0;
};

struct PcExchange {
    bool connected = false;
    bool sent = false;
    bool closed = false; // the connection ended after the response
    int error = 0;       // errno of a failed receive; 0 for an orderly end
    std::string response;
    double ms = 0; // from the connect to the end of the response
    // Connected, sent whole, and ended in order.
    bool ok() const { return connected && sent && closed && error == 0; }
};

// Connects, sends `request` (nothing when empty) and reads the response until the port's
// server closes.
PcExchange pc_request(const std::string &request, Millis timeout = 10000ms, int port = kPcPort);

// Takes the command port first (bound and listening on every address), so that vesk's
// bind fails: the descriptor, closed by the caller, or -1.
int hold_pc_port();

// Whether this process's TCP_INFO holds a connection's retransmission count
// (tcpi_total_retrans): a user-mode emulator cuts it to its first 4 bytes, and vesk, run
// under the same emulator, then cannot tell a connection made from a SYN cookie.
bool tcp_info_counts_retransmits();

// `text` followed by NUL bytes up to `size`: the shape of every response.
std::string nul_padded(const std::string &text, size_t size = 256);

} // namespace vt
