#include "pc_request.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "SocketHandler.h"
#include "gps_init.h"
#include "log_escape.h"
#include "service_notify.h"
#include "unique_fd.h"

namespace {

constexpr uint16_t pc_port = 7878;
constexpr int pc_backlog = 256;
// A PC that connects and stays silent gives up its turn after this long.
constexpr time_t pc_recv_timeout_s = 30;
// A failing accept waits this long before the next try, so that it never spins.
constexpr useconds_t accept_pause_us = 100000;
// After the response, what a PC still sends is read and dropped for this long at most,
// so that the close finds nothing unread and ends in a FIN, not a reset.
constexpr std::chrono::milliseconds drain_limit{1000};

// Writes `text` and its NUL at the start of the zero-filled response.
void put_reply(char *resbuf, const char *text)
{
    memcpy(resbuf, text, strlen(text) + 1);
}

void power_command(const char *method, const char *ok, const char *error, char *resbuf)
{
    put_reply(resbuf, gnss_adapter_call(method) == 0 ? ok : error);
}

void relay_command(char *reqbuf, char *resbuf)
{
    gpsd_send_cmd(reqbuf, resbuf);
    // The relay leaves at most 254 bytes, so the newline and the NUL fit in 256.
    size_t n = strnlen(resbuf, response_buf_size - 2);
    resbuf[n] = '\n';
    resbuf[n + 1] = '\0';
}

// The listening socket, or an invalid holder after the failure's log line.
UniqueFd open_server_socket()
{
    UniqueFd vesk_sock_fd(socket(AF_INET, SOCK_STREAM, 0));
    if (!vesk_sock_fd.valid()) {
        syslog(LOG_USER | LOG_ERR, "socket error!");
        return vesk_sock_fd;
    }
    syslog(LOG_USER | LOG_DEBUG, "vesk server socket fd: %d\n", vesk_sock_fd.get());

    sockaddr_in server_sockaddr;
    memset(&server_sockaddr, 0, sizeof(server_sockaddr));
    server_sockaddr.sin_family = AF_INET;
    server_sockaddr.sin_port = htons(pc_port);
    server_sockaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    int reuseable = 1;
    setsockopt(vesk_sock_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuseable, sizeof(reuseable));

    if (bind(vesk_sock_fd.get(), reinterpret_cast<sockaddr *>(&server_sockaddr),
             sizeof(server_sockaddr)) < 0) {
        syslog(LOG_USER | LOG_ERR, "bind error!");
        return UniqueFd();
    }
    if (listen(vesk_sock_fd.get(), pc_backlog) < 0) {
        syslog(LOG_USER | LOG_ERR, "listen error!");
        return UniqueFd();
    }
    return vesk_sock_fd;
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

// Reads and drops whatever the PC still sends, until it closes, the link fails or the
// time is up.
void drain_until_closed(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + drain_limit;
    char scratch[512];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)left.count());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0)
            return;
    }
}

// The orderly end of a served connection: a FIN right after the response, so that a PC
// reading to the end of the stream has it at once, then the rest of the request dropped.
void finish_connection(int fd)
{
    shutdown(fd, SHUT_WR);
    drain_until_closed(fd);
}

// One request, one 256-byte response, then the connection is closed.
void serve_connection(UniqueFd client_sock_fd)
{
    timeval idle_limit{pc_recv_timeout_s, 0};
    setsockopt(client_sock_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle_limit, sizeof(idle_limit));

    char pc_request_buf[request_buf_size];
    memset(pc_request_buf, 0, sizeof(pc_request_buf));
    // One byte short of the buffer, so the request always ends in a NUL.
    int recv_bytes =
        (int)recv(client_sock_fd.get(), pc_request_buf, sizeof(pc_request_buf) - 1, 0);
    if (recv_bytes <= 0) {
        syslog(LOG_USER | LOG_ERR, "recv error!");
        return;
    }

    char response_pc_buf[response_buf_size];
    memset(response_pc_buf, 0, sizeof(response_pc_buf));
    process_pc_request(pc_request_buf, response_pc_buf);
    // A PC that has already gone makes this fail; the connection is closed all the same.
    send(client_sock_fd.get(), response_pc_buf, sizeof(response_pc_buf), MSG_NOSIGNAL);
    finish_connection(client_sock_fd.get());
    int closed_fd = client_sock_fd.get();
    client_sock_fd.reset();
    syslog(LOG_USER | LOG_DEBUG, "close connection: %d", closed_fd);
}

} // namespace

void *PCRequest::pc_request_handler(void *)
{
    socklen_t sin_size = sizeof(sockaddr_in);
    UniqueFd vesk_sock_fd = open_server_socket();
    if (!vesk_sock_fd.valid())
        return nullptr;
    service_part_ready(SERVICE_PC_PORT_LISTENING);

    syslog(LOG_USER | LOG_ERR, "vesk start accept");
    sockaddr_in client_sockaddr;
    int failures_in_a_row = 0;
    while (loop) {
        UniqueFd client_sock_fd(
            accept(vesk_sock_fd.get(), reinterpret_cast<sockaddr *>(&client_sockaddr), &sin_size));
        if (!client_sock_fd.valid()) {
            int err = errno;
            syslog(LOG_USER | LOG_ERR, "accept error!");
            if (accept_pause_due(err, ++failures_in_a_row))
                usleep(accept_pause_us);
            continue;
        }
        failures_in_a_row = 0;
        syslog(LOG_USER | LOG_ERR, "vesk accept %d", (int)sin_size);
        serve_connection(std::move(client_sock_fd));
    }
    return nullptr;
}

void process_pc_request(char *reqbuf, char *resbuf)
{
    memset(resbuf, 0, response_buf_size);
    // The request is at most 127 bytes, so its escaped form fits whole.
    char shown_buf[log_escape_size(request_buf_size - 1)];
    syslog(LOG_USER | LOG_DEBUG, "receive cmd: %s",
           log_escape(reqbuf, shown_buf, sizeof(shown_buf)));
    // The first keyword found decides, so a request naming both powers up.
    if (strcasestr(reqbuf, "StartGPSLocation"))
        power_command("powerup", "cmd:StartGPSLocation,status:ok\n",
                      "cmd:StartGPSLocation,status:error\n", resbuf);
    else if (strcasestr(reqbuf, "EndGPSLocation"))
        power_command("powerdown", "cmd:EndGPSLocation,status:ok\n",
                      "cmd:EndGPSLocation,status:error\n", resbuf);
    else
        relay_command(reqbuf, resbuf);
    syslog(LOG_USER | LOG_DEBUG, "rsp_msg: %s", resbuf);
}
