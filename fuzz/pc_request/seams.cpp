#include "seams.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "SocketHandler.h"
#include "daemon.h"
#include "gps_init.h"
#include "limited_line.h"

namespace pc_fuzz {

Script script;
Record record;
Log log;

void reset()
{
    record = Record();
    log.lines = 0;
}

} // namespace pc_fuzz

using namespace pc_fuzz;

namespace {

// The lines of the daemon's own syslog(), kept for the oracle in place of going to /dev/log.
class KeptLines final : public LogSink {
public:
    __attribute__((format(printf, 4, 0))) void vlog(const LogOrigin &, int priority,
                                                    const char *fmt, va_list ap) override
    {
        if (log.lines == max_lines)
            return;
        vsnprintf(log.text[log.lines], max_line, fmt, ap);
        log.priority[log.lines++] = priority;
    }
};

KeptLines kept_lines;
[[maybe_unused]] const bool kept = (vesk().log.set_sink(kept_lines), true);

} // namespace

// The log limit has tests of its own; here every input's lines are to be checked.
void LimitedLine::log(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_USER | level, format, ap);
    va_end(ap);
}

int gnss_adapter_call(const char *method, CallLog)
{
    ++record.power_calls;
    snprintf(record.method, sizeof(record.method), "%s", method);
    return script.power_result;
}

// As the relay does: at most 254 reply bytes, no terminator of its own; nothing stored
// when no connection is made.
int gpsd_send_cmd(const char *reqt, char *resq)
{
    ++record.relay_calls;
    record.relayed_len = strnlen(reqt, sizeof(record.relayed));
    memcpy(record.relayed, reqt, record.relayed_len);
    if (!script.lcs_reachable)
        return -1;
    memcpy(resq, script.reply, script.reply_len < 254 ? script.reply_len : 254);
    return 0;
}
