#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "SocketHandler.h"
#include "daemon.h"
#include "gps_init.h"
#include "pc_request.h"

std::atomic<bool> loop{true};

// Parks the calling thread for good; the process ends under it.
[[noreturn]] static void park_forever()
{
    std::mutex park_mutex;
    std::condition_variable park_cond;
    std::unique_lock<std::mutex> lock(park_mutex);
    for (;;)
        park_cond.wait(lock);
}

// main's own ends after start-up has begun. Once the shutdown has begun this waits for
// good, as the shutdown holds the lock until it ends the process, with 0.
[[noreturn]] static void main_exit(int status)
{
    vesk().exit_lock.lock();
    exit(status);
}

// The shutdown, on signal_waiter's thread for the first of shutdown_signals(). It never
// returns, so it runs once: a signal that comes meanwhile stays pending, as every thread
// blocks them and their one waiter is here.
[[noreturn]] static void sig_handler(int signo)
{
    Daemon &d = vesk();
    // Held until exit: main cannot end the process meanwhile.
    d.exit_lock.lock();
    loop = false;
    d.status.stopping();
    syslog(LOG_USER | LOG_DEBUG, "%s received signal %d, loop be set false.", "sig_handler",
           signo);
    finish_pc_requests();
    bool powered_down = gnss_adapter_call("powerdown", CallLog::always) == 0;
    // The manager keeps the last line after the process has gone: it must say how the
    // stop went, not what vesk was doing before it.
    d.status.stopped(powered_down);
    exit(0);
}

static sigset_t shutdown_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A terminal closed under a vesk run by hand: the receiver is powered down as well.
    sigaddset(&set, SIGHUP);
    return set;
}

/* Takes the first shutdown signal synchronously, so sig_handler runs as ordinary thread
 * code. */
static void *signal_waiter(void *)
{
    sigset_t set = shutdown_signals();
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    sig_handler(signo);
}

/* Blocks the shutdown signals in the calling thread: run first in main, so that a signal
 * from then on waits for signal_waiter, and before any other thread exists, since every
 * later thread inherits the mask. */
static int block_shutdown_signals()
{
    sigset_t set = shutdown_signals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

/* Hands the blocked shutdown signals to a thread of their own; without it they get their
 * default action back. */
static int route_signals(bool blocked)
{
    signal(SIGPIPE, SIG_IGN);
    // A vesk in a terminal's background with `stty tostop` would be stopped, whole, by
    // its first echo; ignored, the echo goes out (or fails and is counted) instead.
    signal(SIGTTOU, SIG_IGN);
    sigset_t set = shutdown_signals();
    if (!blocked)
        return -1;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, signal_waiter, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

/* Descriptors 0 to 2 that vesk was started without (`vesk >&-`) are held on /dev/null
 * for the life of the process, before anything else opens: otherwise the first sockets
 * would take them, the log's first of all, and the position echo would go into it. */
static void hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor, this one: those below it are open. Never closed.
        if (open("/dev/null", O_RDWR) < 0)
            return;
    }
}

/* `vesk --version` prints the package version; any other argument prints nothing. Both
 * exit 0 at once, logging nothing and starting nothing. */
static int exit_on_arguments(int argc, char **argv)
{
    static const char version[] = "vesk " VESK_VERSION "\n";
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // One short write; a stdout that refuses it changes no exit status.
        ssize_t written = write(STDOUT_FILENO, version, sizeof version - 1);
        (void)written;
    }
    return 0;
}

int main(int argc, char **argv)
{
    bool blocked = block_shutdown_signals() == 0;
    hold_standard_descriptors();
    // No thread exists yet, so no shutdown can have begun: a signal that came stays
    // pending and ends with the process.
    if (argc != 1)
        return exit_on_arguments(argc, argv);
    // One heap for every thread: an arena per worker keeps its freed chunks dirty too.
    mallopt(M_ARENA_MAX, 1);
    // A fixed threshold: any peer on the bus can send a message of up to 32 MB, and with
    // glibc's sliding one, once such a buffer is freed the next ones come from the heap,
    // whose top is then no longer trimmed. Fixed, each big buffer is mapped on its own
    // and unmapped when freed; vesk's own allocations are all far below it.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    syslog(LOG_USER | LOG_DEBUG, "vesk booting...");
    if (route_signals(blocked) < 0)
        syslog(LOG_USER | LOG_ERR, "%s can not catch signal", "main");

    std::mutex main_mutex;
    std::condition_variable main_cond;

    pthread_t pc_request_handler_tid;
    if (pthread_create(&pc_request_handler_tid, nullptr, PCRequest::pc_request_handler,
                       nullptr) != 0) {
        syslog(LOG_USER | LOG_ERR, "create pc_request_handler thread fail");
        main_exit(255);
    }
    syslog(LOG_USER | LOG_DEBUG, "create pc_request_handler thread ok, tid=%ld",
           (long)pc_request_handler_tid);
    pthread_detach(pc_request_handler_tid);

    pthread_t gpsd_report_handler_tid;
    if (pthread_create(&gpsd_report_handler_tid, nullptr, gpsd_report_handler, nullptr) != 0) {
        syslog(LOG_USER | LOG_ERR, "create gpsd_report_handler thread fail");
        main_exit(255);
    }
    syslog(LOG_USER | LOG_DEBUG, "create gpsd_report_handler thread ok, tid=%ld",
           (long)gpsd_report_handler_tid);
    pthread_detach(gpsd_report_handler_tid);

    gnss_status_receiver();
    vesk().status.ready();

    while (loop) {
        std::unique_lock<std::mutex> lock(main_mutex);
        syslog(LOG_USER | LOG_DEBUG, "zelvori-vesk pthread_cond_wait here");
        main_cond.wait(lock);
    }
    // Only the shutdown clears the flag, and it ends the process itself once its
    // powerdown call has returned: main waits for that instead of returning.
    park_forever();
}
