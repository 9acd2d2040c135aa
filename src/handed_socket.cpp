#include "handed_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "pc_port.h"

#ifdef HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

HandedVerdict judge_handed_socket(int count, const HandedSocketFacts &first)
{
    if (count < 0)
        return HANDED_UNREADABLE;
    if (count == 0)
        return HANDED_NONE;
    if (!first.is_socket)
        return HANDED_NOT_A_SOCKET;
    if (first.family != AF_INET)
        return HANDED_NOT_IPV4;
    if (first.type != SOCK_STREAM || first.protocol != IPPROTO_TCP)
        return HANDED_NOT_TCP;
    if (!first.listening)
        return HANDED_NOT_LISTENING;
    if (first.port != pc_port)
        return HANDED_OTHER_PORT;
    return HANDED_SERVE;
}

const char *handed_verdict_text(HandedVerdict verdict)
{
    switch (verdict) {
    case HANDED_UNREADABLE:
        return "LISTEN_FDS or LISTEN_PID malformed";
    case HANDED_NOT_A_SOCKET:
        return "not a socket";
    case HANDED_NOT_IPV4:
        return "not IPv4";
    case HANDED_NOT_TCP:
        return "not a TCP stream";
    case HANDED_NOT_LISTENING:
        return "not listening";
    case HANDED_OTHER_PORT:
        return "not on port 7878";
    case HANDED_NONE:
    case HANDED_SERVE:
        break;
    }
    return "";
}

namespace {

const char handler_name[] = "pc_request_handler";

#ifdef HAVE_SYSTEMD
constexpr int first_handed_fd = 3;

int socket_option(int fd, int option)
{
    int value = 0;
    socklen_t len = sizeof(value);
    return getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

HandedSocketFacts facts_of(int fd)
{
    HandedSocketFacts f;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode))
        return f;
    f.is_socket = true;
    f.family = socket_option(fd, SO_DOMAIN);
    f.type = socket_option(fd, SO_TYPE);
    f.protocol = socket_option(fd, SO_PROTOCOL);
    f.listening = socket_option(fd, SO_ACCEPTCONN) == 1;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (f.family == AF_INET &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        f.port = ntohs(addr.sin_port);
    return f;
}

// The manager may hand over more than one socket (a second ListenStream=); only the
// first is served, and the others are closed, so no PC waits in a queue nobody reads.
void close_extra(int count)
{
    if (count <= 1)
        return;
    for (int fd = first_handed_fd + 1; fd < first_handed_fd + count; ++fd)
        close(fd);
    syslog(LOG_USER | LOG_WARNING, "%s, %d more sockets handed over, not served",
           handler_name, count - 1);
}

UniqueFd handed_from_manager()
{
    // The variables stay set: another thread may read the environment meanwhile, and
    // vesk starts no program that could inherit them.
    int count = sd_listen_fds(0);
    HandedSocketFacts facts;
    if (count > 0)
        facts = facts_of(first_handed_fd);
    HandedVerdict verdict = judge_handed_socket(count, facts);
    if (verdict == HANDED_NONE)
        return UniqueFd();
    close_extra(count);
    UniqueFd fd(count > 0 ? first_handed_fd : -1);
    if (verdict != HANDED_SERVE) {
        syslog(LOG_USER | LOG_ERR, "%s, socket handed over not served (%s): binding port 7878 itself",
               handler_name, handed_verdict_text(verdict));
        return UniqueFd();
    }
    return fd;
}
#else
// Without libsystemd vesk neither reports readiness nor takes a socket. One meant for it
// is named in the log, since its own bind then competes with the manager's socket, and
// closed, so that vesk's copy holds the port for nobody.
UniqueFd handed_from_manager()
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != (long)getpid())
        return UniqueFd();
    syslog(LOG_USER | LOG_WARNING,
           "%s, socket handed over not served (built without libsystemd): binding port 7878 itself",
           handler_name);
    long count = std::strtol(fds, nullptr, 10);
    for (long fd = 3; count > 0 && count < 64 && fd < 3 + count; ++fd)
        close((int)fd);
    return UniqueFd();
}
#endif

} // namespace

UniqueFd take_handed_socket()
{
    UniqueFd fd = handed_from_manager();
    if (!fd.valid())
        return fd;
    // Polled beside the connections: a connection gone between the poll and the accept
    // must not block the thread. The flag is the socket's, shared with the manager, which
    // polls it non-blocking too.
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    return fd;
}
