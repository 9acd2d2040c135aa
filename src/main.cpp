#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>

#include "SocketHandler.h"
#include "gps_init.h"
#include "pc_request.h"
#include "service_notify.h"

std::atomic<bool> loop{true};

static void sig_handler(int signo)
{
    if (signo != SIGINT && signo != SIGKILL && signo != SIGTERM) {
        syslog(LOG_USER | LOG_DEBUG, "%s received signal %d.", "sig_handler", signo);
        return;
    }
    if (!loop.exchange(false))
        return;
    service_stopping();
    syslog(LOG_USER | LOG_DEBUG, "%s received signal %d, loop be set false.", "sig_handler",
           signo);
    gnss_adapter_call("powerdown");
    exit(0);
}

static sigset_t shutdown_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

/* Takes the shutdown signals synchronously, so sig_handler runs as ordinary thread code. */
static void *signal_waiter(void *)
{
    sigset_t set = shutdown_signals();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) == 0)
            sig_handler(signo);
    }
    return nullptr;
}

/* Must run before any other thread exists: every later thread inherits the mask. */
static int route_signals()
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = shutdown_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, signal_waiter, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

int main(int argc, char **argv)
{
    (void)argv;
    if (argc != 1)
        return 0;
    // One heap for every thread: an arena per worker keeps its freed chunks dirty too.
    mallopt(M_ARENA_MAX, 1);

    syslog(LOG_USER | LOG_DEBUG, "vesk booting...");
    if (route_signals() < 0)
        syslog(LOG_USER | LOG_ERR, "%s can not catch signal", "main");

    pthread_mutex_t main_mutex;
    pthread_cond_t main_cond;
    pthread_mutex_init(&main_mutex, nullptr);
    pthread_cond_init(&main_cond, nullptr);

    pthread_t pc_request_handler_tid;
    if (pthread_create(&pc_request_handler_tid, nullptr, PCRequest::pc_request_handler,
                       nullptr) != 0) {
        syslog(LOG_USER | LOG_ERR, "create pc_request_handler thread fail");
        return -1;
    }
    syslog(LOG_USER | LOG_DEBUG, "create pc_request_handler thread ok, tid=%ld",
           (long)pc_request_handler_tid);
    pthread_detach(pc_request_handler_tid);

    pthread_t gpsd_report_handler_tid;
    if (pthread_create(&gpsd_report_handler_tid, nullptr, gpsd_report_handler, nullptr) != 0) {
        syslog(LOG_USER | LOG_ERR, "create gpsd_report_handler thread fail");
        return -1;
    }
    syslog(LOG_USER | LOG_DEBUG, "create gpsd_report_handler thread ok, tid=%ld",
           (long)gpsd_report_handler_tid);
    pthread_detach(gpsd_report_handler_tid);

    gnss_status_receiver();
    service_part_ready(SERVICE_WORKERS_STARTED);

    while (loop) {
        pthread_mutex_lock(&main_mutex);
        syslog(LOG_USER | LOG_DEBUG, "zelvori-vesk pthread_cond_wait here");
        pthread_cond_wait(&main_cond, &main_mutex);
        pthread_mutex_unlock(&main_mutex);
    }
    syslog(LOG_USER | LOG_ERR, "vesk exiting...");
    return 0;
}
