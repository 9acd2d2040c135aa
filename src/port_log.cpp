#include "port_log.h"

#include <syslog.h>

#include <mutex>
#include <type_traits>

#include "clock.h"
#include "log_limit.h"

namespace {

constexpr long burst = 200;
constexpr long interval_ms = 10; // 100 a second

struct Limited {
    int priority;
    const char *format;
    LogLimit limit;
};

// Indexed by PortLine, so the entries must stay in the order of its values.
Limited lines[port_line_count] = {
    {LOG_ERR, "vesk accept %d", LogLimit(interval_ms, burst)},
    {LOG_ERR, "accept error!", LogLimit(interval_ms, burst)},
    {LOG_ERR, "recv error!", LogLimit(interval_ms, burst)},
    {LOG_DEBUG, "receive cmd: %s", LogLimit(interval_ms, burst)},
    {LOG_DEBUG, "rsp_msg: %s", LogLimit(interval_ms, burst)},
    {LOG_DEBUG, "close connection: %d", LogLimit(interval_ms, burst)},
    {LOG_DEBUG, "connect socket <%s>...", LogLimit(interval_ms, burst)},
    {LOG_ERR, "connect <%s> faild, try again...", LogLimit(interval_ms, burst)},
    {LOG_ERR, "connect <%s> faild", LogLimit(interval_ms, burst)},
    {LOG_DEBUG, "connect <%s> success", LogLimit(interval_ms, burst)},
    {LOG_DEBUG, "send <%s> to <%s>...", LogLimit(interval_ms, burst)},
    {LOG_ERR, "send cmd failed", LogLimit(interval_ms, burst)},
    {LOG_DEBUG, "send cmd success! resq = %s", LogLimit(interval_ms, burst)},
    {LOG_INFO, "enter function %s", LogLimit(interval_ms, burst)},
    {LOG_ERR, "Failed to connect", LogLimit(interval_ms, burst)},
};

// The PC server's thread logs nearly all of these; the lock is for the local socket
// helpers, which any thread may call. Constant-initialised, with nothing to destroy at
// exit, which comes under running threads.
std::mutex lines_mu;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// The format is passed as an argument, so its own conversions are printed as text: "7 lines held
// back: rsp_msg: %s".
void log_held_back(const Limited &l, unsigned long held_back)
{
    syslog(LOG_USER | l.priority, "%lu lines held back: %s", held_back, l.format);
}

} // namespace

bool port_line_admitted(PortLine line)
{
    if (line >= port_line_count)
        return false;
    Limited &l = lines[line];
    unsigned long held_back = 0;
    bool admitted;
    {
        std::lock_guard<std::mutex> lock(lines_mu);
        admitted = l.limit.admit(monotonic_ms(), &held_back);
    }
    if (admitted && held_back > 0)
        log_held_back(l, held_back);
    return admitted;
}

long port_lines_flush()
{
    long now = monotonic_ms();
    long wait_ms = -1;
    for (Limited &l : lines) {
        unsigned long held_back = 0;
        bool due;
        long next;
        {
            std::lock_guard<std::mutex> lock(lines_mu);
            // Only when due: a line refused here would count itself as held back.
            due = l.limit.held_back() > 0 && l.limit.next_ms(now) <= now &&
                  l.limit.admit(now, &held_back);
            next = l.limit.held_back() > 0 ? l.limit.next_ms(now) - now : -1;
        }
        if (due)
            log_held_back(l, held_back);
        if (next >= 0 && (wait_ms < 0 || next < wait_ms))
            wait_ms = next;
    }
    return wait_ms;
}
