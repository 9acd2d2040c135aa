#include "service_notify.h"

#include <atomic>

#ifdef HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// The parts marked so far. The PC command server and main finish their parts in either
// order, so neither alone knows when vesk is ready.
std::atomic<unsigned> parts_done{0};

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
