/*
 * Moves the test program into network, mount, PID and IPC namespaces of its own and prepares them.
 * sandbox_enter runs in two passes: the first probes, marks the environment and replaces the
 * process with unshare, which starts the same program again; the second finds the mark and sets up
 * loopback, the log queue and /dev. The outcome stays in skip_reason, which is empty after
 * sandbox_enter returns only if the set-up succeeded, so the call has to come before tests ask for
 * the reason.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emulator.h"

namespace vt {

namespace {

const char kInsideEnv[] = "VESK_TEST_SANDBOX";
std::string skip_reason = "not set up";

std::string errno_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Can this process make the namespaces at all? Tried in a throw-away child.
std::string probe_namespaces()
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        return "the unshare command (util-linux) is missing";
    pid_t pid = fork();
    // unshare acts on the caller, so a child tries it and the parent's namespaces stay as they
    // are. The exit status carries errno: EPERM comes back as 1 and is turned into text below.
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) == 0 ? 0
                                                                                : errno);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return "cannot probe namespaces";
    if (WEXITSTATUS(st) != 0)
        return std::string("cannot create network, mount and PID namespaces (") +
               std::strerror(WEXITSTATUS(st)) + "); run as root";
    return "";
}

bool loopback_up(std::string &why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // A new network namespace starts with lo down. The flags are read first so that the others are
    // kept when IFF_UP is added.
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    // The text is made before close, which could change errno.
    if (!ok)
        why = errno_text("loopback up");
    if (fd >= 0)
        close(fd);
    return ok;
}

// A log receiver's datagram queue as systemd sets it on every system it boots, not the
// kernel's 10: vesk drops a line the receiver has no room for rather than wait, so a test
// counting a burst's lines needs the queue a board has.
bool board_log_queue(std::string &why)
{
    if (vt::set_log_queue(512))
        return true;
    why = errno_text("net.unix.max_dgram_qlen");
    return false;
}

bool make_dev(std::string &why)
{
    struct Node {
        const char *name;
        unsigned major, minor;
    };
    static const Node nodes[] = {{"null", 1, 3},   {"zero", 1, 5}, {"random", 1, 8},
                                 {"urandom", 1, 9}, {"tty", 5, 0}};
    // Covers the inherited /dev within this mount namespace, so the nodes have to be made after
    // it.
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        why = errno_text("mount /dev");
        return false;
    }
    for (const Node &n : nodes) {
        std::string path = std::string("/dev/") + n.name;
        // mknod's mode is cut by the umask (022 would leave 0644); chmod sets the full 0666.
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0 ||
            chmod(path.c_str(), 0666) != 0) {
            why = errno_text(path.c_str());
            return false;
        }
    }
    // devpts gets an instance of its own, and /dev/ptmx links to the multiplexer inside it so that
    // new terminals appear under this /dev/pts.
    if (mkdir("/dev/pts", 0755) != 0 ||
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0 ||
        symlink("pts/ptmx", "/dev/ptmx") != 0) {
        why = errno_text("devpts");
        return false;
    }
    // Results are not looked at from here on: a failure in these entries does not fail the set-up.
    mkdir("/dev/shm", 01777);
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    return true;
}

bool lists_tests(int argc, char **argv)
{
    // Only the first 18 characters are compared, so a form with "=1" after the flag matches too.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            return true;
    return false;
}

} // namespace

bool set_log_queue(int datagrams)
{
    std::ofstream q("/proc/sys/net/unix/max_dgram_qlen");
    // The flush sends the write to the kernel now, so a refusal shows in the stream's state.
    q << datagrams << std::flush;
    return (bool)q;
}

void sandbox_enter(int argc, char **argv)
{
    if (std::getenv(kInsideEnv)) {
        std::string why;
        if (loopback_up(why) && board_log_queue(why) && make_dev(why))
            skip_reason.clear();
        else
            skip_reason = "namespace set-up failed: " + why;
        return;
    }
    // Listing runs no test, so it needs neither root nor namespaces.
    if (lists_tests(argc, argv)) {
        skip_reason = "listing only";
        return;
    }
    skip_reason = probe_namespaces();
    if (!skip_reason.empty())
        return;

    char self[PATH_MAX];
    // readlink adds no terminator; one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        skip_reason = errno_text("readlink /proc/self/exe");
        return;
    }
    self[n] = '\0';
    // --ipc: gpsd's shared memory segments for time service die with the namespace.
    std::vector<std::string> words{"/usr/bin/unshare", "--net",         "--mount",
                                   "--pid",            "--ipc",         "--fork",
                                   "--kill-child",     "--mount-proc",  "--propagation",
                                   "private"};
    // The resolved path stands in for argv[0], which may be relative or a bare name. With argc 1
    // no further words are added.
    std::vector<std::string> inner{self};
    inner.insert(inner.end(), argv + 1, argv + argc);
    inner = emulated(inner);
    // unshare runs what follows its own options as the command, so the program goes last.
    words.insert(words.end(), inner.begin(), inner.end());
    std::vector<char *> args;
    for (auto &w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    setenv(kInsideEnv, "1", 1);
    // execv throws away unwritten stdio buffers, so they are flushed first.
    std::fflush(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. The mark is taken back so that programs started later do not
    // take themselves to be inside.
    unsetenv(kInsideEnv);
    skip_reason = errno_text("exec unshare");
}

const std::string &sandbox_skip_reason()
{
    return skip_reason;
}

NetSysctl::NetSysctl(std::string name, const std::string &value)
    : path_("/proc/sys/" + std::move(name))
{
    std::ifstream in(path_);
    // The old value is read first; without it nothing is written, as it could not be put back.
    if (!std::getline(in, before_))
        return;
    std::ofstream out(path_);
    out << value << std::flush;
    ok_ = (bool)out;
}

NetSysctl::~NetSysctl()
{
    // Restores only after the new value went in.
    if (ok_) {
        std::ofstream out(path_);
        out << before_ << std::flush;
    }
}

bool skips_are_failures()
{
    const char *ci = std::getenv("CI");
    // Only the exact text "true" counts; "1" does not.
    return ci && std::strcmp(ci, "true") == 0;
}

} // namespace vt
