// A syslog receiver: a datagram socket at a path (normally /dev/log) that keeps every
// message it gets, parsed into priority, tag and text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace vt {

struct LogEntry {
    int facility = -1;
    int level = -1;
    std::string tag;
    std::string text;
    // When the receiver took it from its socket.
    std::chrono::steady_clock::time_point received;
};

// A datagram socket bound at `path` (a stale file there is removed first) whose receive
// buffer is forced to `rcvbuf` bytes where the caller may (root), so that a burst of lines
// is not dropped. Closed, and its file removed, on destruction.
class LogSocket {
public:
    LogSocket(std::string path, int rcvbuf);
    LogSocket(const LogSocket &) = delete;
    LogSocket &operator=(const LogSocket &) = delete;
    ~LogSocket();
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Parses one datagram as glibc's syslog() writes it: "<PRI>Mmm dd hh:mm:ss TAG: TEXT".
bool parse_syslog(const std::string &datagram, LogEntry &out);

// For a test's own datagram socket: the next datagram, or "" after a generous wait; and
// whether one waits already (a log writer sends before it returns, so none that is not
// there yet will come).
std::string next_datagram(int fd);
bool datagram_waiting(int fd);

class SyslogSink {
public:
    explicit SyslogSink(const std::string &path = "/dev/log");
    ~SyslogSink();
    bool ok() const { return socket_.fd() >= 0; }

    std::vector<LogEntry> entries(const std::string &tag = "vesk") const;
    // Forgets what was received so far.
    void clear();
    std::vector<std::string> texts(const std::string &tag = "vesk") const;
    int count(const std::string &text, const std::string &tag = "vesk") const;
    int count_prefix(const std::string &prefix, const std::string &tag = "vesk") const;
    // Waits until at least `n` messages of `tag` equal `text`.
    bool wait_for(const std::string &text, Millis timeout = 5000ms, int n = 1,
                  const std::string &tag = "vesk") const;
    bool wait_for_prefix(const std::string &prefix, Millis timeout = 5000ms,
                         const std::string &tag = "vesk") const;
    // Sends a line of its own (tag "vt-barrier") to its socket and waits for it: the
    // socket queues datagrams in the order they were sent, so every line sent before the
    // call has been received once it returns true.
    bool caught_up(Millis timeout = 5000ms);
    // The first message of `tag` equal to `text`.
    std::optional<LogEntry> find(const std::string &text, const std::string &tag = "vesk") const;
    // Datagrams that were no syslog message (no "<PRI>" header), as they came.
    std::vector<std::string> unparsed() const;
    // When the `n`th message of `tag` equal to `text` came (1 = the first): a time for a
    // test to judge by, unlike the moment the test's own thread got to see it.
    std::optional<std::chrono::steady_clock::time_point>
    received_at(const std::string &text, int n = 1, const std::string &tag = "vesk") const;

private:
    void run();

    LogSocket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<LogEntry> entries_;
    std::vector<std::string> unparsed_;
    int barriers_ = 0;
};

} // namespace vt
