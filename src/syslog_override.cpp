// vesk's own syslog(): linked into the daemon alone, it takes the place of libc's for the
// whole process (libnembra and libdbus included), so that no log line ever waits for the
// log receiver. The tests' in-process capture defines the same symbols in their programs.
#include <syslog.h>

#include <cstdarg>

#include "log_writer.h"

namespace {

// Never destroyed: the process may end under threads that are still logging.
LogWriter &writer()
{
    static LogWriter *const w = new LogWriter("/dev/log");
    return *w;
}

} // namespace

// The _chk forms are what fortified builds call; the flag only asks for checks of %n.
extern "C" {
void vsyslog(int priority, const char *fmt, va_list ap)
{
    writer().vlog(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    writer().vlog(priority, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int, const char *fmt,
                                                         va_list ap)
{
    writer().vlog(priority, fmt, ap);
}

__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    writer().vlog(priority, fmt, ap);
    va_end(ap);
}
}
