// vesk's own syslog() and its companions: in place of libc's for the whole process
// (libnembra and libdbus included), so that no log line ever waits for the log receiver,
// and the one definition of them in any program of the tree. Each reaches the process's
// log (daemon.h), which writes to /dev/log unless the program gives it a sink of its own,
// as the in-process tests do with their capture.
#include <syslog.h>

#include <cstdarg>

#include "daemon.h"

// The _chk forms are what fortified builds call; the flag only asks for checks of %n.
extern "C" {
void vsyslog(int priority, const char *fmt, va_list ap)
{
    vesk().log.vlog(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vesk().log.vlog(priority, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int, const char *fmt,
                                                         va_list ap)
{
    vesk().log.vlog(priority, fmt, ap);
}

__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vesk().log.vlog(priority, fmt, ap);
    va_end(ap);
}

void openlog(const char *ident, int option, int facility)
{
    vesk().log.open(ident, option, facility);
}

int setlogmask(int mask) noexcept
{
    return vesk().log.set_mask(mask);
}

void closelog()
{
    vesk().log.close();
}
}
