#ifndef VESK_DAEMON_H
#define VESK_DAEMON_H

#include <mutex>

#include "log_writer.h"
#include "pc_session.h"
#include "service_notify.h"
#include "textUtils.h"

/* What vesk's threads share, each part with one owner: this. */
struct Daemon {
    /* What syslog() and the rest of the log functions reach (syslog_override.cpp), for
     * any thread and any library of the process. */
    LogWriter log_writer{"/dev/log"};
    Syslog log{log_writer};
    /* What the service manager is told; any thread. */
    ServiceStatus status;
    /* The gpsd feed's thread alone. */
    PositionLog positions;
    /* The PC command server's thread alone. */
    PcSession session{status};
    /* Held by the PC command server while it handles what one poll found ready, and while
     * it resumes a kept session; the shutdown takes it for good once `loop` is cleared. */
    std::timed_mutex serving;
    /* Whoever holds it decides how the process ends: the shutdown sequence, for its whole
     * run, or main on a way out of its own. So main never ends the process under a
     * shutdown that has begun. */
    std::mutex exit_lock;
};

/* The process's Daemon, made by the first call. */
Daemon &vesk();

#endif
