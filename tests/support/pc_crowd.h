// Crowds on vesk's command port, as an attacker or a broken network would make them:
// connections that stay silent, that send their request late, or that never stop
// sending after it. One thread drives every member, so a crowd of a thousand costs one
// thread and a descriptor each.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace vt {

enum class CrowdKind {
    silent,        // connects and sends nothing
    late,          // sends its request `late_after` after connecting
    still_sending, // sends its request, then filler without end
};
const char *crowd_name(CrowdKind kind);

class PcCrowd {
public:
    // `source`, when given, is the local IPv4 address every member connects from (any
    // 127.0.0.0/8 address is this machine's): connections of their own, which meet
    // nothing other tests left behind (the server's TIME_WAIT sockets).
    PcCrowd(CrowdKind kind, int size, std::string request, Millis late_after = 5000ms,
            std::string source = "");
    PcCrowd(const PcCrowd &) = delete;
    PcCrowd &operator=(const PcCrowd &) = delete;
    ~PcCrowd() { close(); }

    // Connects every member to 127.0.0.1:7878 and starts driving them.
    bool open();
    // Members that have seen the end of the stream (or a reset) from vesk.
    int ended() const;
    // Still-sending members whose sends vesk has ended (it closed after their drain).
    int cut() const;
    // Members whose bytes until the end were exactly `response`; a silent member
    // counts with "".
    int got_exactly(const std::string &response) const;
    bool wait_ended(int n, Millis timeout) const;
    void close();

private:
    struct Member {
        int fd = -1;
        bool sent = false;
        bool ended = false; // vesk ended the stream: the end of file, or a reset
        bool cut = false;   // a send failed: vesk has closed
        std::string got;
    };
    void run();
    void step(Member &m, short revents, bool send_due);
    // Members whose `flag` is set.
    int count(bool Member::*flag) const;

    CrowdKind kind_;
    int size_;
    std::string request_;
    Millis late_after_;
    std::string source_;
    std::vector<Member> members_;
    mutable std::mutex mu_;
    std::atomic<bool> stop_{false};
    std::thread driver_;
};

// Connections to local port 7878 that the kernel holds for the server or that the server
// has not closed yet (states SYN_RECV, ESTABLISHED, CLOSE_WAIT in /proc/self/net/tcp),
// whoever holds them; -1 when unreadable.
int pc_port_connections();

} // namespace vt
