#include "service_notify.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// The parts marked so far; the call that completes them sends READY=1, once.
std::atomic<unsigned> parts_done{0};

std::mutex status_mu;
const char *status_parts[status_part_count];

void notify(const char *state)
{
#ifdef HAVE_SYSTEMD
    // Without NOTIFY_SOCKET this is a no-op; a failure to send changes nothing for vesk.
    sd_notify(0, state);
#else
    (void)state;
#endif
}

} // namespace

bool completes_start_up(unsigned before, unsigned part)
{
    return before != service_parts_all && (before | part) == service_parts_all;
}

void service_part_ready(ServicePart part)
{
    unsigned before = parts_done.fetch_or(part);
    if (completes_start_up(before, part))
        notify("READY=1");
}

void service_stopping()
{
    notify("STOPPING=1");
}

void status_line(const char *const parts[status_part_count], char *buf, unsigned long size)
{
    if (size == 0)
        return;
    buf[0] = '\0';
    size_t used = 0;
    for (unsigned i = 0; i < status_part_count; ++i) {
        if (!parts[i] || !*parts[i])
            continue;
        const char *sep = used ? ", " : "";
        size_t need = std::strlen(sep) + std::strlen(parts[i]);
        // A part that does not fit is left out whole, never cut into a misleading word.
        if (used + need >= size)
            return;
        std::snprintf(buf + used, size - used, "%s%s", sep, parts[i]);
        used += need;
    }
}

void service_status(StatusPart part, const char *state)
{
    if (part >= status_part_count)
        return;
    char line[160] = "STATUS=";
    // Sent under the lock, so that two parts changing at once reach the manager in order.
    std::lock_guard<std::mutex> lock(status_mu);
    const char *before = status_parts[part];
    if (before == state || (before && state && std::strcmp(before, state) == 0))
        return;
    status_parts[part] = state;
    status_line(status_parts, line + 7, sizeof line - 7);
    notify(line);
}

void service_notify_reset()
{
    std::lock_guard<std::mutex> lock(status_mu);
    parts_done = 0;
    for (const char *&p : status_parts)
        p = nullptr;
}
