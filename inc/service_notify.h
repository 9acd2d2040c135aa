#ifndef VESK_SERVICE_NOTIFY_H
#define VESK_SERVICE_NOTIFY_H

/* Readiness and shutdown for a service manager (systemd's Type=notify). Built without
 * libsystemd, or started outside such a service (no NOTIFY_SOCKET), these send nothing. */

/* The parts of start-up that readiness waits for; each thread marks its own. */
enum ServicePart : unsigned {
    SERVICE_PC_PORT_LISTENING = 1u, /* the PC command server listens on port 7878 */
    SERVICE_WORKERS_STARTED = 2u,   /* main has started every worker thread */
};
constexpr unsigned service_parts_all = SERVICE_PC_PORT_LISTENING | SERVICE_WORKERS_STARTED;

/* True when marking `part` on top of the parts in `before` completes start-up for the
 * first time; pure, so the latch's rule is testable on its own. */
bool completes_start_up(unsigned before, unsigned part);

/* Marks one part done; the call that completes start-up sends READY=1, once. */
void service_part_ready(ServicePart part);

/* Sends STOPPING=1: the shutdown sequence has begun. */
void service_stopping();

#endif
