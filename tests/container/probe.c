/* The sandbox probe of the container check: runs as ExecStartPre of vesk.service, so under
 * the unit's own user and settings, and tries what vesk must not be able to do next to
 * what it must. One line per check on standard error (the journal: the unit sends standard
 * output nowhere); exit 1 if any check fails,
 * which fails the unit's start. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "usage.h"

static int failures;

static void report(const char *what, int ok, int err)
{
    fprintf(stderr, "probe: %s: %s%s%s%s\n", what, ok ? "ok" : "FAIL", err ? " (" : "",
            err ? strerror(err) : "", err ? ")" : "");
    failures += !ok;
}

/* 0 when a file could be created at `path` (and removed again), else the errno. */
static int create_file(const char *path, mode_t *mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    struct stat st;
    if (mode && fstat(fd, &st) == 0)
        *mode = st.st_mode & 07777;
    close(fd);
    unlink(path);
    return 0;
}

static void expect_read_only(const char *what, const char *path)
{
    int err = create_file(path, NULL);
    report(what, err != 0, err);
}

static void expect_socket(const char *what, int family, int allowed)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    report(what, allowed ? fd >= 0 : err == EAFNOSUPPORT, err);
}

/* The bus policy must let the user vesk call the adapter from the unit's first start. */
static void expect_bus_call(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        execl("/usr/bin/dbus-send", "dbus-send", "--system", "--print-reply",
              "--dest=com.zelvori.gnssadapter", "/", "com.zelvori.GnssAdapter.ni_response",
              "int32:0", "int32:1", (char *)NULL);
        _exit(127);
    }
    int status = 0;
    int ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    report("bus call ni_response(0, 1) allowed", ok, 0);
}

/* Tries unshare(flags) in a child, so that a namespace the sandbox failed to refuse
 * changes nothing for the later checks. */
static void expect_unshare_refused(const char *what, int flags)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(flags) < 0 ? (errno == EPERM ? 0 : 2) : 1);
    int status = 0;
    int ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    report(what, ok, 0);
}

int main(int argc, char **argv)
{
    const char usage[] = "usage: probe  (the sandbox probe: run as ExecStartPre= of "
                         "vesk.service, one line per check, exit 1 if any fails)";
    if (wants_help(argc, argv))
        return print_help(usage);
    if (argc > 1)
        return usage_error("probe", argv[1][0] == '-' ? "unknown option" : "no arguments taken:",
                           argv[1], usage);
    setvbuf(stderr, NULL, _IOLBF, 0);
    expect_read_only("/etc not writable", "/etc/vesk-probe");
    expect_read_only("/usr not writable", "/usr/vesk-probe");
    expect_read_only("/run not writable", "/run/vesk-probe");
    expect_read_only("/run/lock not writable", "/run/lock/vesk-probe");
    expect_read_only("/dev/shm not writable", "/dev/shm/vesk-probe");
    expect_read_only("/root not writable", "/root/vesk-probe");

    mode_t mode = 0;
    int err = create_file("/var/lib/vesk/.vesk-probe", &mode);
    report("state directory writable", err == 0, err);
    report("new files mode 0600", err == 0 && mode == 0600, 0);
    /* The PC's session is kept there, under ReadOnlyPaths=/run. */
    const char *run_dir = getenv("RUNTIME_DIRECTORY");
    char run_file[256];
    snprintf(run_file, sizeof run_file, "%s/.vesk-probe", run_dir ? run_dir : "/nonexistent");
    err = create_file(run_file, &mode);
    report("runtime directory writable, new files mode 0600", err == 0 && mode == 0600, err);
    struct stat run_st;
    report("runtime directory /run/vesk, mode 0700",
           run_dir && strcmp(run_dir, "/run/vesk") == 0 && stat(run_dir, &run_st) == 0 &&
               (run_st.st_mode & 07777) == 0700,
           0);
    err = create_file("/tmp/vesk-probe", NULL);
    report("private /tmp writable", err == 0, err);

    expect_socket("AF_INET allowed", AF_INET, 1);
    expect_socket("AF_UNIX allowed", AF_UNIX, 1);
    expect_socket("AF_INET6 refused", AF_INET6, 0);
    expect_socket("AF_NETLINK refused", AF_NETLINK, 0);

    expect_unshare_refused("user namespace refused (EPERM)", CLONE_NEWUSER);
    expect_unshare_refused("network namespace refused (EPERM)", CLONE_NEWNET);

    expect_bus_call();
    return failures ? 1 : 0;
}
