// A child process with its stdout read line by line, for tests that drive real programs.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A new directory /tmp/<prefix>XXXXXX; empty on failure.
std::string make_temp_dir(const std::string &prefix);
// Removes a directory tree; links are removed, never followed.
void remove_tree(const std::string &path);

// Number of open descriptors of process `pid` (entries of /proc/PID/fd); -1 on failure.
int open_descriptors(pid_t pid);
// The open descriptors of process `pid` and what each names ("3 socket:[1234]"), one a
// line, for a failure's message.
std::string descriptor_list(pid_t pid);

// Polls `cond` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()> &cond, Millis timeout = 5000ms);

class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    // Starts argv[0] (a path) in `cwd` with this process's environment, `env` entries
    // (NAME=value) added or replacing.
    bool start(const std::vector<std::string> &argv, const std::string &cwd = "",
               const std::vector<std::string> &env = {});
    // For the next start: descriptors the child gets from 3 on, as a service manager hands
    // sockets over, with LISTEN_FDS (their number, unless the start's `env` sets it) and
    // LISTEN_PID (the child's own pid). The caller keeps its own descriptors.
    void hand_over(std::vector<int> fds) { handed_ = std::move(fds); }
    // For the next start: the child leads a process group of its own, for a process the
    // test stops. A stopped process in the group it shares with ctest and every test
    // running beside it gets SIGHUP and SIGCONT from the kernel whenever that group loses
    // its last link to the session (a parent shell ending), and runs on. Its own group
    // keeps its link, the test, for the test's whole life.
    void own_group() { own_group_ = true; }
    pid_t pid() const { return pid_; }
    bool running();

    void write_stdin(const std::string &text);
    void close_stdin();

    std::vector<std::string> lines() const;
    // Number of stdout lines equal to `line`.
    int count(const std::string &line) const;
    // Waits until at least `n` stdout lines equal `line`.
    bool wait_line(const std::string &line, Millis timeout = 5000ms, int n = 1);
    bool wait_line_prefix(const std::string &prefix, Millis timeout = 5000ms);
    // Waits until at least `n` stdout lines have been read, whatever they hold.
    bool wait_line_count(size_t n, Millis timeout = 5000ms);
    // Waits until its stdout has been read to the end: after an exit, every line is in.
    bool wait_stdout_end(Millis timeout = 5000ms);

    bool signal(int sig);
    // Waits for the exit; returns the wait status, or -1 on time-out.
    int wait_exit(Millis timeout = 5000ms);
    // SIGKILL and reap, if still running.
    void kill_now();

private:
    void read_stdout(int fd);

    pid_t pid_ = -1;
    std::vector<int> handed_;
    bool own_group_ = false;
    int stdin_fd_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool stdout_ended_ = false;
};

// Whether a status from Process::wait_exit is an exit with status 0.
inline bool exited_zero(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace vt
