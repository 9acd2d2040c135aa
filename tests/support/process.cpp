/*
 * Runs child processes for tests and offers helpers for temporary directories, descriptor listings
 * and polling. Process::start forks and executes a program with pipes on its stdin and stdout, and
 * a reader thread then moves the output into lines_ under mu_ and wakes waiters through cv_. The
 * line queries and waits work on that record. pid_, exited_ and status_ are not covered by the
 * lock, so one thread should drive the object. The child is reaped once, by running or kill_now,
 * whichever sees the exit first.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emulator.h"

extern char **environ;

namespace vt {

std::string make_temp_dir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Goes on past an entry it cannot remove, so the rest still goes.
static int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    remove(path);
    return 0;
}

void remove_tree(const std::string &path)
{
    // FTW_DEPTH visits a directory after its contents, when remove can succeed on it; FTW_PHYS
    // reports links themselves. The walk holds at most 16 directories open.
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int open_descriptors(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    // When `pid` is the calling process, the descriptor opened here for the listing is counted
    // too.
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

std::string descriptor_list(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return "(" + dir + " unreadable)";
    std::vector<std::pair<int, std::string>> fds;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        // A descriptor closed since it was listed gets an empty name. The number is kept as an int
        // so that the sort puts 9 before 10.
        fds.emplace_back(std::atoi(e->d_name), std::string(target, n > 0 ? (size_t)n : 0));
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (const auto &f : fds)
        out += std::to_string(f.first) + " " + f.second + "\n";
    return out;
}

bool wait_until(const std::function<bool()> &cond, Millis timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        // The condition may have come true during the last sleep, so it is asked once more after
        // the deadline. The time-out does not cut short a slow `cond`.
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Process::~Process()
{
    // The kill comes before the join: the reader ends only when the write end of the stdout pipe
    // is closed everywhere.
    kill_now();
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    if (reader_.joinable())
        reader_.join();
}

static std::vector<char *> c_strings(std::vector<std::string> &v)
{
    // The pointers lead into the strings of `v`, which must stay alive and unchanged until execve.
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

static bool has_entry(const std::vector<std::string> &envs, const std::string &name)
{
    // Callers pass the name with its '=', so a longer name with the same start does not match.
    return std::any_of(envs.begin(), envs.end(),
                       [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
}

// In the child after fork: no allocation, only async-signal-safe calls.
static void write_decimal(char *out, long value)
{
    // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4. The
    // do loop still gives one digit for 0.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
}

// Moves `fds` to 3, 4, ... (through high numbers first, as they may overlap), without
// FD_CLOEXEC; in the child after fork.
static bool place_from_3(const std::vector<int> &fds)
{
    constexpr int spare = 200;
    // With {5, 3}, moving 5 straight to 3 would overwrite the second descriptor before it is
    // copied. dup2 leaves FD_CLOEXEC off the copy, so the result survives execve.
    for (size_t i = 0; i < fds.size(); ++i)
        if (dup2(fds[i], spare + (int)i) < 0)
            return false;
    for (size_t i = 0; i < fds.size(); ++i)
        if (dup2(spare + (int)i, 3 + (int)i) < 0 || close(spare + (int)i) < 0)
            return false;
    return true;
}

bool Process::start(const std::vector<std::string> &argv, const std::string &cwd,
                    const std::vector<std::string> &env)
{
    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of other children; one holding the write end of this stdin
    // would keep close_stdin from giving end of file. The dup2 copies on 0 and 1 lose the flag.
    if (pipe2(in, O_CLOEXEC) < 0)
        return false;
    if (pipe2(out, O_CLOEXEC) < 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<std::string> added = env;
    // Comes before the merge below because `added` is passed by pointer and may be changed.
    std::vector<std::string> args = emulated(argv, &added);
    // Entries of `env` replace inherited ones of the same name.
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        // The '=' stays in the name, so PATH= does not replace PATHX=.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string &x) {
            return x.compare(0, name.size(), name) == 0;
        });
        if (!replaced)
            envs.push_back(entry);
    }
    envs.insert(envs.end(), added.begin(), added.end());
    // The child writes its own pid into this entry's room.
    const std::string listen_pid = "LISTEN_PID=";
    // An index equal to the final size means there is no such entry; the child tests for that.
    size_t listen_pid_at = envs.size();
    if (!handed_.empty()) {
        if (!has_entry(envs, "LISTEN_FDS="))
            envs.push_back("LISTEN_FDS=" + std::to_string(handed_.size()));
        listen_pid_at = envs.size();
        // Twelve zero bytes hold up to 11 digits and the terminator.
        envs.push_back(listen_pid + std::string(12, '\0'));
    }
    // All strings are ready before the fork, since another thread may hold the allocator's lock at
    // that moment and the child could then never allocate.
    auto c_args = c_strings(args);
    auto c_env = c_strings(envs);

    pid_ = fork();
    if (pid_ == 0) {
        // Exit codes 124 to 127 tell which step failed: group, descriptors, directory or exec.
        // start has returned true by then, so the caller learns of it from the wait status.
        if (own_group_ && setpgid(0, 0) != 0)
            _exit(124);
        // The pipe ends may be numbered 3 or higher, so they must reach 0 and 1 before
        // place_from_3 takes those numbers.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (listen_pid_at < envs.size())
            write_decimal(c_env[listen_pid_at] + listen_pid.size(), getpid());
        if (!place_from_3(handed_))
            _exit(125);
        if (!cwd.empty() && chdir(cwd.c_str()) < 0)
            _exit(126);
        // A blocked signal mask and ignored signals outlive execve, so both are reset for the new
        // program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        execve(c_args[0], c_args.data(), c_env.data());
        _exit(127);
    }
    // Set from both sides, so that it holds once start returns, whichever runs first.
    if (pid_ > 0 && own_group_)
        setpgid(pid_, pid_);
    // With the parent's copy of out[1] still open, the reader would never see end of file.
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    stdin_fd_ = in[1];
    // The reader thread owns out[0] from here and closes it.
    reader_ = std::thread(&Process::read_stdout, this, out[0]);
    return true;
}

void Process::read_stdout(int fd)
{
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0)
            continue;
        pending.append(buf, (size_t)n);
        size_t nl;
        std::lock_guard<std::mutex> lock(mu_);
        // "ab\ncd" stores "ab" and keeps "cd" for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A last line without a newline is stored once the stream ends.
    if (!pending.empty())
        lines_.push_back(pending);
    close(fd);
    stdout_ended_ = true;
    cv_.notify_all();
}

bool Process::running()
{
    // After the reap the kernel may give the pid to another process, so exited_ bars any further
    // wait or kill on it.
    if (pid_ <= 0 || exited_)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = st;
        return false;
    }
    return true;
}

void Process::write_stdin(const std::string &text)
{
    if (stdin_fd_ >= 0 && write(stdin_fd_, text.data(), text.size()) < 0)
        return;
}

void Process::close_stdin()
{
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    // Marks it closed, so the destructor does not close a number that may since belong to
    // something else.
    stdin_fd_ = -1;
}

std::vector<std::string> Process::lines() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

int Process::count(const std::string &line) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return (int)std::count(lines_.begin(), lines_.end(), line);
}

bool Process::wait_line(const std::string &line, Millis timeout, int n)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate looks at the whole record, so lines read before the call count too. A child
    // that ends early does not cut the wait short.
    return cv_.wait_for(lock, timeout, [&] {
        return std::count(lines_.begin(), lines_.end(), line) >= n;
    });
}

bool Process::wait_line_prefix(const std::string &prefix, Millis timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    });
}

bool Process::wait_line_count(size_t n, Millis timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

bool Process::wait_stdout_end(Millis timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stdout_ended_; });
}

bool Process::signal(int sig)
{
    return running() && ::kill(pid_, sig) == 0;
}

int Process::wait_exit(Millis timeout)
{
    if (!wait_until([&] { return !running(); }, timeout))
        return -1;
    // This is the raw wait status: exit code 1 gives 256 and death by SIGKILL gives 9. A process
    // that was never started gives -1.
    return exited_ ? status_ : -1;
}

void Process::kill_now()
{
    if (!running())
        return;
    ::kill(pid_, SIGKILL);
    int st;
    // SIGKILL cannot be blocked and also ends a stopped process, so this wait has no time-out.
    if (waitpid(pid_, &st, 0) == pid_) {
        exited_ = true;
        status_ = st;
    }
}

} // namespace vt
