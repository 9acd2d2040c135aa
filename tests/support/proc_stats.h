// What /proc tells of a process, for the tests and the bench alike: CPU time, dirty pages,
// context switches, threads and TCP connections.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vt {

// The whole text of a file (a /proc file has no size to read up to); empty when unreadable.
std::string read_text(const std::string &path);
// The number after "NAME:" at the start of a line of a /proc key-value text (status,
// smaps_rollup); -1 when absent.
long proc_field(const std::string &text, const std::string &name);

// utime + stime of every thread of the process, in microseconds; -1 when unreadable.
double cpu_us(pid_t pid);
// Private_Dirty of /proc/PID/smaps_rollup in KiB; -1 when unreadable.
long private_dirty_kib(pid_t pid);
// Voluntary plus involuntary context switches of one thread of process `pid`.
long task_context_switches(pid_t pid, pid_t tid);
// The same, summed over every thread of the process.
long context_switches(pid_t pid);
int thread_count(pid_t pid);
// The state letter of process `pid` (R, S, T ...), from /proc/PID/stat; '?' when
// unreadable.
char process_state(pid_t pid);
// Whether the process holds an established TCP connection to 127.0.0.1:`port`.
bool connected_to(pid_t pid, uint16_t port);
// A TCP counter of this network namespace from /proc/net/netstat ("TcpExt:" NAME, such as
// SyncookiesSent); -1 when absent.
long tcp_ext_counter(const std::string &name);

} // namespace vt
