#include "SocketHandler.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

// ---- Local sockets and the LCS relay ----

namespace {

const char lcs_socket_name[] = "GNSS_LCS_SERVER";
constexpr int lcs_connect_attempts = 10;
constexpr useconds_t lcs_connect_pause_us = 10000;
// Leaves room in the caller's 256 bytes for the newline it appends and a terminator.
constexpr size_t lcs_reply_max = 254;
constexpr size_t local_name_max = sizeof(sockaddr_un::sun_path) - 1;

} // namespace

int socket_make_sockaddr_un(const char *name, SocketNamespace namespaceId,
                            struct sockaddr_un *p_addr, socklen_t *alen)
{
    memset(p_addr, 0, sizeof(*p_addr));
    size_t n = strlen(name);
    switch (namespaceId) {
    case SOCKET_NAMESPACE_ABSTRACT:
        if (n > local_name_max)
            return -1;
        // The leading NUL marks the abstract namespace; the name carries no terminator.
        memcpy(p_addr->sun_path + 1, name, n);
        break;
    case SOCKET_NAMESPACE_FILESYSTEM:
        if (n > local_name_max)
            return -1;
        memcpy(p_addr->sun_path, name, n);
        break;
    default:
        return -1;
    }
    p_addr->sun_family = AF_UNIX;
    // Sized by hand: SUN_LEN stops at the abstract name's leading NUL.
    *alen = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
    return 0;
}

int socket_local_client(const char *name, SocketNamespace namespaceId, int type)
{
    syslog(LOG_USER | LOG_INFO, "enter function %s", "socket_local_client");
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to call socket");
        return -1;
    }
    sockaddr_un addr;
    socklen_t alen = 0;
    if (socket_make_sockaddr_un(name, namespaceId, &addr, &alen) < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to make sockaddr_un");
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), alen) < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to connect");
        close(fd);
        return -1;
    }
    return fd;
}

int socket_local_server(const char *name, SocketNamespace namespaceId, int type)
{
    syslog(LOG_USER | LOG_INFO, "enter function %s", "socket_local_server");
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to call socket");
        return -1;
    }
    sockaddr_un addr;
    socklen_t alen = 0;
    if (socket_make_sockaddr_un(name, namespaceId, &addr, &alen) < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to make sockaddr_un");
        close(fd);
        return -1;
    }
    // A socket file left by an earlier server would make the bind fail.
    if (namespaceId == SOCKET_NAMESPACE_FILESYSTEM)
        unlink(addr.sun_path);
    int enable = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), alen) < 0) {
        syslog(LOG_USER | LOG_ERR, "failed to bind, strerror(errno): %s", strerror(errno));
        close(fd);
        return -1;
    }
    // The low bits are the type proper; SOCK_CLOEXEC and SOCK_NONBLOCK lie above them.
    if ((type & 0xf) == SOCK_STREAM && listen(fd, 4) < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to listen");
        close(fd);
        return -1;
    }
    return fd;
}

static int lcs_connect()
{
    for (int times = lcs_connect_attempts; times > 0; --times) {
        usleep(lcs_connect_pause_us);
        int fd = socket_local_client(lcs_socket_name, SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
        if (fd >= 0)
            return fd;
        syslog(LOG_USER | LOG_ERR, "connect <%s> faild, try again...", lcs_socket_name);
    }
    syslog(LOG_USER | LOG_ERR, "connect <%s> faild", lcs_socket_name);
    return -1;
}

int gpsd_send_cmd(const char *reqt, char *resq)
{
    syslog(LOG_USER | LOG_DEBUG, "connect socket <%s>...", lcs_socket_name);
    int fd = lcs_connect();
    if (fd < 0)
        return -1;
    syslog(LOG_USER | LOG_DEBUG, "connect <%s> success", lcs_socket_name);
    syslog(LOG_USER | LOG_DEBUG, "send <%s> to <%s>...", reqt, lcs_socket_name);

    // One write, as the server takes the command from what arrives; no SIGPIPE if it left.
    if (send(fd, reqt, strlen(reqt), MSG_NOSIGNAL) <= 0) {
        syslog(LOG_USER | LOG_ERR, "send cmd failed");
        close(fd);
        return 0;
    }
    // One read: the server sends its reply in one piece. No time-out, as a command may
    // wait for a fix.
    ssize_t n;
    do {
        n = read(fd, resq, lcs_reply_max);
    } while (n < 0 && errno == EINTR);
    syslog(LOG_USER | LOG_DEBUG, "send cmd success! resq = %s", resq);
    close(fd);
    return 0;
}

// ---- gpsd watch client ----

void *gpsd_report_handler(void *)
{
    return nullptr;
}
