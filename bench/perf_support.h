// What the performance bench reads and measures: process figures from /proc, a syslog
// receiver that counts instead of keeping, timed exchanges on sockets, and statistics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "process.h"
#include "syslog_sink.h"

namespace vb {

using vt::Millis;
using namespace std::chrono_literals;

// ---- /proc ----

// The /proc readers are the tests' own (tests/support/proc_stats.h).
using vt::connected_to;
using vt::context_switches;
using vt::cpu_us;
using vt::private_dirty_kib;
using vt::thread_count;

// Private_Dirty KiB by what holds it, largest first: each mapped file by name, [heap],
// [stack], and the anonymous mappings sorted by kind: "thread stacks" (the 8 MiB
// mappings glibc gives a thread), "malloc arenas" (mappings on the 64 MiB boundaries
// glibc puts a thread's arena on) and "other anonymous" (libraries' .bss, TLS, mmap).
std::vector<std::pair<std::string, long>> dirty_by_mapping(pid_t pid);

// ---- Statistics ----

double percentile(std::vector<double> v, double p);
inline double median(const std::vector<double> &v) { return percentile(v, 50); }

// ---- Syslog ----

// A datagram receiver at /dev/log that counts, per sender identity (the syslog tag), the
// messages holding each of `patterns` (plain substrings). Nothing is kept, so a feed of
// a million lines costs no memory; it reads in batches so that senders rarely find the
// queue full.
class LogCounter {
public:
    LogCounter(std::vector<std::string> tags, std::vector<std::string> patterns,
               const std::string &path = "/dev/log");
    ~LogCounter();
    bool ok() const { return socket_.fd() >= 0; }
    long count(size_t tag, size_t pattern) const;
    void reset();
    bool wait_count(size_t tag, size_t pattern, long n, Millis timeout) const;

private:
    void run();
    void take(const char *msg, size_t len);
    // The index of the message's tag in tags_, or tags_.size() for any other sender.
    size_t tag_of(const char *msg, size_t len) const;

    std::vector<std::string> tags_, patterns_;
    vt::LogSocket socket_;
    std::atomic<bool> stop_{false};
    std::vector<std::atomic<long>> counts_; // (tags + 1) x patterns
    std::thread thread_;
};

// ---- Timed exchanges ----

// One connection: connect, one send of `request`, read until the peer closes. `ms` is the
// time from the connect to the end of the reply.
struct Exchange {
    bool ok = false;
    double ms = 0;
    std::string reply;
};

// A PC's exchange with TCP 127.0.0.1 is vt::pc_request's (pc_link.h); this is the same
// on an abstract local stream socket (the LCS server's GNSS_LCS_SERVER).
Exchange local_exchange(const std::string &abstract_name, const std::string &request,
                        Millis timeout = 20000ms);

} // namespace vb
