#ifndef VESK_SERVICE_NOTIFY_H
#define VESK_SERVICE_NOTIFY_H

#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>

/* Readiness and shutdown for a service manager (systemd's Type=notify): datagrams to the
 * socket NOTIFY_SOCKET names. Started outside such a service (no NOTIFY_SOCKET) these
 * send nothing. A send never waits: a manager whose queue is full loses the message. */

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

/* What vesk tells the manager: readiness, the status line, the shutdown. Any thread may
 * call it; what it sends leaves in the order of the calls. */
class ServiceStatus {
public:
    /* Start-up is done (every worker thread runs; port 7878 is no part of it, as the PC
     * command server retries a taken port in the background, which STATUS_PORT says):
     * sends READY=1, once, unless the shutdown has begun. */
    void ready();
    /* Sets one part to `state` (one of the texts above, or null to leave the part out) and
     * sends the new line if it changed. Once the shutdown has begun the parts are no
     * longer sent. */
    void set(StatusPart part, const char *state);
    /* The shutdown has begun: sends STOPPING=1, then status_stopping as the whole line.
     * From then on only stopped()'s line follows. */
    void stopping();
    /* The shutdown's last line, before the process ends: whether the powerdown call said
     * the receiver is powered down. */
    void stopped(bool powered_down);

private:
    // Guards what is sent: a shutdown that has taken the line over sends no part, and
    // readiness after it would undo it.
    std::mutex mu_;
    const char *parts_[status_part_count] = {};
    bool ready_ = false;
    bool stopping_ = false;
};

#endif
