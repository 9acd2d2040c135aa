// background-job TERMINAL PROGRAM [ARG]...: runs PROGRAM as a background job of a shell's
// session on TERMINAL (a pty's slave), its standard output on the terminal. It becomes
// the leader of a new session with TERMINAL as its controlling terminal, sets TOSTOP there
// (`stty tostop`: a background job that writes to the terminal gets SIGTTOU) and starts
// PROGRAM in a process group of its own, which is not the terminal's foreground group.
// It stays the session's leader meanwhile, as a shell does, so the job's group is not
// orphaned. Prints "pid N" once the job runs and "exit STATUS" (the wait status) when it
// ends; exits 0 then, 1 when the job could not be started.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "usage.h"

namespace {

const char usage[] = "usage: background-job TERMINAL PROGRAM [ARG]...  (PROGRAM as a background "
                     "job on TERMINAL, a pty set with stty tostop)";

bool take_terminal(const char *path)
{
    if (setsid() < 0)
        return false;
    int fd = open(path, O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)
        return false;
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    t.c_lflag |= TOSTOP;
    if (tcsetattr(fd, TCSANOW, &t) != 0 || dup2(fd, STDOUT_FILENO) < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (sim::wants_help(argc, argv))
        return sim::print_help(usage);
    if (argc > 1 && argv[1][0] == '-')
        return sim::usage_error("background-job", std::string("unknown option ") + argv[1], usage);
    if (argc < 3)
        return sim::usage_error("background-job", "missing arguments", usage);
    // Its own reports go where its standard output went before the terminal took it.
    int report_fd = dup(STDOUT_FILENO);
    FILE *report = report_fd >= 0 ? fdopen(report_fd, "w") : nullptr;
    if (!report || !take_terminal(argv[1])) {
        std::perror(argv[1]);
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        fclose(report);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    if (pid < 0)
        return 1;
    // Both sides set the group, so it is the job's whichever runs first.
    setpgid(pid, pid);
    std::fprintf(report, "pid %d\n", (int)pid);
    std::fflush(report);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::fprintf(report, "exit %d\n", status);
    std::fflush(report);
    return 0;
}
