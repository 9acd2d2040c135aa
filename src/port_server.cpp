#include "pc_request.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "clock.h"
#include "daemon.h"
#include "gps_init.h"
#include "handed_socket.h"
#include "limited_line.h"
#include "unique_fd.h"

// The PC command port's server: its socket, the connections it holds and the one loop
// over them. What a request means is process_pc_request's (pc_request.cpp).

namespace {

// Connections wait in the kernel until their request arrives (TCP_DEFER_ACCEPT), so the
// queue must hold every silent one at once: the system's own cap (somaxconn) applies.
constexpr int pc_backlog = 4096;
// A PC silent this long is handed over by the kernel without data and closed. The kernel
// counts in SYN-ACK retransmissions (1, 2, 4, 8, 16 s): 30 s gives 31 s.
constexpr int defer_accept_s = 30;
// Grace after such a handover, for a request that was on its way with the last ACK.
constexpr long handover_grace_ms = 1000;
// A connection the kernel did not hold (no TCP_DEFER_ACCEPT, or one made from a SYN
// cookie) comes at once, and the server counts the time from its accept.
constexpr long first_byte_limit_ms = 30000;
// After the response, what a PC still sends is read and dropped for this long at most,
// so that the close finds nothing unread and ends in a FIN, not a reset.
constexpr long drain_limit_ms = 1000;
// Connections held at once: waiting for their first byte, and in their drain. When one
// phase is full its connection nearest its deadline ends early.
constexpr int max_waiting = 64;
constexpr int max_draining = 32;
// Connections taken from the kernel per pass, so that the drains are read in between.
constexpr int accepts_per_pass = 64;
// A failing accept stops accepting for this long, so that it never spins.
constexpr long accept_pause_ms = 100;
// Waits between binds while port 7878 is taken: doubling from the first to the last.
constexpr int first_bind_wait_s = 1;
constexpr int last_bind_wait_s = 30;

constexpr auto finish_limit = std::chrono::seconds(10);

// Binds `fd` to port 7878 on every address, trying again while the port is taken; false
// only when the shutdown has begun meanwhile.
bool bind_pc_port(int fd)
{
    sockaddr_in server_sockaddr;
    memset(&server_sockaddr, 0, sizeof(server_sockaddr));
    server_sockaddr.sin_family = AF_INET;
    server_sockaddr.sin_port = htons(pc_port);
    server_sockaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    int wait_s = first_bind_wait_s;
    while (bind(fd, reinterpret_cast<sockaddr *>(&server_sockaddr), sizeof(server_sockaddr)) <
           0) {
        syslog(LOG_USER | LOG_ERR, "bind error!");
        vesk().status.set(STATUS_PORT, status_port_retrying);
        pause_ms(wait_s * 1000L);
        wait_s = bind_next_wait_s(wait_s);
        if (!loop)
            return false;
    }
    return true;
}

struct ServerSocket {
    UniqueFd fd;
    bool deferred = false; // the kernel holds connections until their request arrives
};

// The socket the service manager handed over: its deferral is the manager's setting.
ServerSocket handed_server_socket(UniqueFd fd)
{
    ServerSocket s;
    s.fd = std::move(fd);
    syslog(LOG_USER | LOG_DEBUG, "vesk server socket fd: %d\n", s.fd.get());
    int defer_s = 0;
    socklen_t len = sizeof(defer_s);
    s.deferred = getsockopt(s.fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, &len) == 0 &&
                 defer_s > 0;
    return s;
}

// The listening socket, handed over or bound here, or an invalid holder after the
// failure's log line.
ServerSocket open_server_socket()
{
    UniqueFd handed = take_handed_socket();
    if (handed.valid())
        return handed_server_socket(std::move(handed));
    ServerSocket s;
    // Non-blocking: the server polls it beside its connections, and a connection that
    // went away between the poll and the accept must not block the thread.
    s.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.fd.valid()) {
        syslog(LOG_USER | LOG_ERR, "socket error!");
        return s;
    }
    syslog(LOG_USER | LOG_DEBUG, "vesk server socket fd: %d\n", s.fd.get());
    int reuseable = 1;
    setsockopt(s.fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuseable, sizeof(reuseable));
    if (!bind_pc_port(s.fd.get())) {
        s.fd.reset();
        return s;
    }
    int defer_s = defer_accept_s;
    s.deferred = setsockopt(s.fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s,
                            sizeof(defer_s)) == 0;
    if (listen(s.fd.get(), pc_backlog) < 0) {
        syslog(LOG_USER | LOG_ERR, "listen error!");
        s.fd.reset();
    }
    return s;
}

// Whether the deferred accept held connection `fd` before handing it over silent. The
// kernel hands a silent deferred connection over only once it has resent its SYN-ACK at
// the end of the wait, and the connection inherits that count. One made from a SYN
// cookie (the SYN queue full, or cookies forced) carries none: the kernel queued no
// handshake for it, so nothing held it and it reaches accept at once. Where TCP_INFO
// cannot tell (a user-mode emulator cuts it to its first field), the deferral is trusted.
bool held_by_kernel(int fd)
{
    tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans)
        return true;
    return info.tcpi_total_retrans > 0;
}

bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Whether to pause before the next accept. Running out of descriptors or memory does not
// pass at once; any other failure may be a lone one (a PC that reset while queued), but
// not when it follows another failure.
bool accept_pause_due(int err, int failures_in_a_row)
{
    return out_of_resources(err) || failures_in_a_row >= 2;
}

// What a held connection waits for: its request, or the end of its drain.
enum class Phase { WAITING, DRAINING };

// A connection the server holds, in its phase until its deadline.
struct Connection {
    UniqueFd fd;
    Phase phase = Phase::WAITING;
    long deadline_ms = 0;
};

// What the single receive of a connection found.
enum class Received { REQUEST, NOTHING_YET, GONE };

// One receive into the zeroed `request`, one byte short of it, so the request always
// ends in a NUL.
Received receive_request(int fd, char (&request)[request_buf_size])
{
    memset(request, 0, sizeof(request));
    ssize_t n;
    do {
        n = recv(fd, request, sizeof(request) - 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return Received::REQUEST;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Received::NOTHING_YET;
    return Received::GONE;
}

// One request, one 256-byte response, then the orderly end: a FIN right after the
// response, so that a PC reading to the end of the stream has it at once, then the rest
// of what it sends dropped beside the next PCs (the drain).
void answer(int fd, char *request)
{
    char response_pc_buf[response_buf_size];
    memset(response_pc_buf, 0, sizeof(response_pc_buf));
    process_pc_request(request, response_pc_buf);
    // A PC that has already gone makes this fail; the connection is closed all the same.
    // 256 bytes fit in the empty send buffer of a new connection: this never waits.
    send(fd, response_pc_buf, sizeof(response_pc_buf), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
}

// A PC that sent no request: silent too long, or closed or reset first.
void end_unserved(UniqueFd &fd)
{
    static LimitedLine recv_error_line{pc_line_interval_ms, pc_line_burst};
    recv_error_line.log(LOG_ERR, "recv error!");
    fd.reset();
}

// A PC answered, whose drain is over.
void end_drained(UniqueFd &fd)
{
    int closed_fd = fd.get();
    fd.reset();
    static LimitedLine close_line{pc_line_interval_ms, pc_line_burst};
    close_line.log(LOG_DEBUG, "close connection: %d", closed_fd);
}

// The PC command server: one table of the connections it holds, each waiting for its
// request or in its drain, and one poll over them and the listening socket, so that no
// single PC can hold the thread; requests are served one at a time, as they come. Each
// phase has its limit; when one is full, its connection nearest its deadline ends early.
// A fixed table: serving a request allocates nothing.
class PortServer {
public:
    explicit PortServer(ServerSocket s) : listen_(std::move(s)) {}
    void run();

private:
    static constexpr int held_max = max_waiting + max_draining;

    int fill_poll(pollfd *fds, int *slot, long now) const;
    int poll_timeout(long now) const;
    void visit(Connection &c, bool readable, long now);
    void accept_ready(long now);
    void take_new(UniqueFd fd, long now);
    void take_request(Connection &c, long now);
    void drain(Connection &c);
    Connection &hold(UniqueFd fd, Phase phase, long deadline_ms);
    void start_drain(Connection &c);
    void make_room(Phase phase);
    void end(Connection &c);

    ServerSocket listen_;
    Connection held_[held_max];
    long accept_paused_until_ = 0;
    int failures_in_a_row_ = 0;
};

// A new connection in `phase`; the table has a free slot once the phase has room, as it
// is the sum of the limits.
Connection &PortServer::hold(UniqueFd fd, Phase phase, long deadline_ms)
{
    make_room(phase);
    Connection &c = *std::find_if(std::begin(held_), std::end(held_),
                                  [](const Connection &h) { return !h.fd.valid(); });
    c.fd = std::move(fd);
    c.phase = phase;
    c.deadline_ms = deadline_ms;
    return c;
}

// A waiting connection just answered: drained from now, in the same slot.
void PortServer::start_drain(Connection &c)
{
    make_room(Phase::DRAINING);
    c.phase = Phase::DRAINING;
    c.deadline_ms = monotonic_ms() + drain_limit_ms;
    drain(c);
}

// The one eviction rule: a full phase ends its connection nearest its deadline.
void PortServer::make_room(Phase phase)
{
    int held = 0;
    Connection *nearest = nullptr;
    for (Connection &c : held_)
        if (c.fd.valid() && c.phase == phase) {
            ++held;
            if (!nearest || c.deadline_ms < nearest->deadline_ms)
                nearest = &c;
        }
    if (held >= (phase == Phase::WAITING ? max_waiting : max_draining))
        end(*nearest);
}

void PortServer::end(Connection &c)
{
    if (c.phase == Phase::WAITING)
        end_unserved(c.fd);
    else
        end_drained(c.fd);
}

// Reads and drops a few pieces of what the PC still sends; ends the connection once the
// PC has closed or the link has failed. A PC that sends without end waits for the next
// pass, so that it cannot hold the thread.
void PortServer::drain(Connection &c)
{
    char scratch[1024];
    for (int pieces = 0; pieces < 8; ++pieces) {
        ssize_t n = recv(c.fd.get(), scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            end(c);
            return;
        }
    }
}

// A connection just accepted: served when its request is there, ended when the PC closed
// or reset, else held with its allowance: the grace if the kernel has held it already,
// the whole limit from now if not.
void PortServer::take_new(UniqueFd fd, long now)
{
    char request[request_buf_size];
    Received r = receive_request(fd.get(), request);
    if (r == Received::REQUEST) {
        answer(fd.get(), request);
        drain(hold(std::move(fd), Phase::DRAINING, monotonic_ms() + drain_limit_ms));
    } else if (r == Received::NOTHING_YET) {
        bool held = listen_.deferred && held_by_kernel(fd.get());
        hold(std::move(fd), Phase::WAITING,
             now + (held ? handover_grace_ms : first_byte_limit_ms));
    } else {
        end_unserved(fd);
    }
}

// A waiting connection that poll found readable: a request that came is served, however
// late.
void PortServer::take_request(Connection &c, long now)
{
    char request[request_buf_size];
    Received r = receive_request(c.fd.get(), request);
    if (r == Received::REQUEST) {
        answer(c.fd.get(), request);
        start_drain(c);
    } else if (r == Received::GONE || now >= c.deadline_ms) {
        end(c);
    }
}

// A drain ends at its deadline even while the PC still sends, or a PC that never stops
// would hold it.
void PortServer::visit(Connection &c, bool readable, long now)
{
    if (c.phase == Phase::WAITING && readable)
        take_request(c, now);
    else if (now >= c.deadline_ms)
        end(c);
    else if (readable)
        drain(c);
}

void PortServer::accept_ready(long now)
{
    for (int n = 0; n < accepts_per_pass && loop; ++n) {
        sockaddr_in client_sockaddr;
        socklen_t sin_size = sizeof(client_sockaddr);
        UniqueFd client_sock_fd(accept4(listen_.fd.get(),
                                        reinterpret_cast<sockaddr *>(&client_sockaddr),
                                        &sin_size, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client_sock_fd.valid()) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            if (err == EINTR)
                continue;
            static LimitedLine accept_error_line{pc_line_interval_ms, pc_line_burst};
            accept_error_line.log(LOG_ERR, "accept error!");
            if (accept_pause_due(err, ++failures_in_a_row_)) {
                accept_paused_until_ = now + accept_pause_ms;
                return;
            }
            continue;
        }
        failures_in_a_row_ = 0;
        static LimitedLine accept_line{pc_line_interval_ms, pc_line_burst};
        accept_line.log(LOG_ERR, "vesk accept %d", (int)sin_size);
        take_new(std::move(client_sock_fd), now);
        now = monotonic_ms();
    }
}

// The poll set: the listening socket unless accepting is paused, then every held
// connection, `slot[i]` being the table's index for fds[i] (-1: the listening socket).
// Only what is held: poll refuses a set larger than the descriptor limit.
int PortServer::fill_poll(pollfd *fds, int *slot, long now) const
{
    int n = 0;
    if (now >= accept_paused_until_) {
        fds[n] = pollfd{listen_.fd.get(), POLLIN, 0};
        slot[n++] = -1;
    }
    for (int i = 0; i < held_max; ++i)
        if (held_[i].fd.valid()) {
            fds[n] = pollfd{held_[i].fd.get(), POLLIN, 0};
            slot[n++] = i;
        }
    return n;
}

// Until the nearest deadline or the end of an accept pause; -1 (no time-out) when there is
// none, so that an idle server never wakes.
int PortServer::poll_timeout(long now) const
{
    long nearest = now < accept_paused_until_ ? accept_paused_until_ : LONG_MAX;
    for (const Connection &c : held_)
        if (c.fd.valid())
            nearest = std::min(nearest, c.deadline_ms);
    return nearest == LONG_MAX ? -1 : (int)std::max(nearest - now, 0L);
}

void PortServer::run()
{
    pollfd fds[1 + held_max];
    int slot[1 + held_max];
    while (loop) {
        long now = monotonic_ms();
        int n = fill_poll(fds, slot, now);
        if (poll(fds, (nfds_t)n, poll_timeout(now)) < 0) {
            // A signal (a stop and continue, a debugger) is no failure; anything else
            // (no memory for the poll) waits a moment, so that it cannot spin.
            if (errno != EINTR)
                pause_ms(accept_pause_ms);
            continue;
        }
        // Nothing is taken up once the shutdown has begun: it holds this for good.
        std::lock_guard<std::timed_mutex> serving(vesk().serving);
        if (!loop)
            return;
        now = monotonic_ms();
        // The held connections first, the new ones last. A connection ended by another's
        // visit (to make room) is skipped; no slot is filled again before the accepts.
        bool accept_due = false;
        for (int i = 0; i < n; ++i) {
            bool readable = fds[i].revents != 0;
            if (slot[i] < 0)
                accept_due = readable;
            else if (held_[slot[i]].fd.valid())
                visit(held_[slot[i]], readable, now);
        }
        if (accept_due)
            accept_ready(now);
    }
}

} // namespace

int bind_next_wait_s(int wait_s)
{
    return std::min(wait_s * 2, last_bind_wait_s);
}

void *PCRequest::pc_request_handler(void *)
{
    // Before any PC is served: a command queued during the restart comes after the
    // session it follows.
    {
        std::lock_guard<std::timed_mutex> serving(vesk().serving);
        if (!loop)
            return nullptr;
        vesk().session.resume([] { return gnss_adapter_call("powerup") == 0; });
    }
    ServerSocket s = open_server_socket();
    if (!s.fd.valid())
        return nullptr;
    vesk().status.set(STATUS_PORT, status_port_listening);
    syslog(LOG_USER | LOG_ERR, "vesk start accept");
    // On the thread's stack, never destroyed: the shutdown ends the process under it.
    PortServer server(std::move(s));
    server.run();
    return nullptr;
}

void finish_pc_requests()
{
    // Never unlocked: the process ends holding it. Past the limit the shutdown goes on.
    (void)vesk().serving.try_lock_for(finish_limit);
}
