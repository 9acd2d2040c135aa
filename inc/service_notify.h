#ifndef VESK_SERVICE_NOTIFY_H
#define VESK_SERVICE_NOTIFY_H

#include <sys/socket.h>
#include <sys/un.h>

/* Readiness and shutdown for a service manager (systemd's Type=notify): datagrams to the
 * socket NOTIFY_SOCKET names. Started outside such a service (no NOTIFY_SOCKET) these
 * send nothing. A send never waits: a manager whose queue is full loses the message. */

/* The parts of start-up that readiness waits for; each thread marks its own. Port 7878
 * is not one of them: the PC command server retries a taken port in the background
 * (STATUS_PORT says so), and a start never waits for it. */
enum ServicePart : unsigned {
    SERVICE_WORKERS_STARTED = 1u, /* main has started every worker thread */
};
constexpr unsigned service_parts_all = SERVICE_WORKERS_STARTED;

/* True when marking `part` on top of the parts in `before` completes start-up for the
 * first time; pure, so the latch's rule is testable on its own. */
bool completes_start_up(unsigned before, unsigned part);

/* Marks one part done; the call that completes start-up sends READY=1, once, unless the
 * shutdown has begun. */
void service_part_ready(ServicePart part);

/* Pure: the address of NOTIFY_SOCKET's value `where` (null when unset): a path ("/...")
 * or an abstract name ("@..."), at most 107 bytes, so that it fits sun_path with its
 * NUL. False, with `addr` and `len` untouched, for anything else. */
bool notify_address(const char *where, sockaddr_un *addr, socklen_t *len);

/* What `systemctl status` shows of vesk: one short line, sent as STATUS= only when one of
 * its parts changes, so that it costs no wake-up. Each part belongs to one thread. */
enum StatusPart : unsigned {
    STATUS_PORT,      /* the PC command port */
    STATUS_GPSD,      /* the link to gpsd */
    STATUS_BUS,       /* the link to the system bus */
    STATUS_POSITIONS, /* the position log */
    STATUS_SESSION,   /* a PC session resumed at the start; cleared by the PC's next power command */
    status_part_count
};

/* The states the parts take; a part not yet set is left out of the line. */
inline constexpr char status_port_listening[] = "port 7878 listening";
inline constexpr char status_port_retrying[] = "port 7878 busy, retrying";
inline constexpr char status_gpsd_linked[] = "gpsd linked";
inline constexpr char status_gpsd_waiting[] = "gpsd waiting";
inline constexpr char status_gpsd_no_device[] = "gpsd has no /dev/gnsspty0";
inline constexpr char status_bus_linked[] = "bus linked";
inline constexpr char status_bus_lost[] = "bus lost";
inline constexpr char status_positions_written[] = "positions written";
inline constexpr char status_append_failing[] = "append failing";
inline constexpr char status_session_resumed[] = "PC session resumed";
inline constexpr char status_session_resume_failed[] = "PC session resume failed";

/* The shutdown's own lines, each the whole status: while the receiver's powerdown call
 * runs, and then how it went. */
inline constexpr char status_stopping[] = "stopping, powering receiver down";
inline constexpr char status_stopped_powered_down[] = "stopping, receiver powered down";
inline constexpr char status_stopped_powerdown_failed[] = "stopping, powerdown failed";

/* Pure: the set parts (null or empty ones left out), in StatusPart order, joined with
 * ", " into `buf` (always NUL-terminated, cut to fit). */
void status_line(const char *const parts[status_part_count], char *buf, unsigned long size);

/* Sets one part to `state` (one of the texts above, or null to leave the part out) and
 * sends the new line if it changed. Once the shutdown has begun the parts are no longer
 * sent. */
void service_status(StatusPart part, const char *state);

/* The shutdown has begun: sends STOPPING=1, then status_stopping as the whole line. From
 * then on only service_stopped's line follows. */
void service_stopping();

/* The shutdown's last line, before the process ends: whether the powerdown call said the
 * receiver is powered down. */
void service_stopped(bool powered_down);

/* Forgets the parts marked and the status parts set, sending nothing: the next start-up
 * is told from the beginning. For a process that runs many, such as the tests. */
void service_notify_reset();

#endif
