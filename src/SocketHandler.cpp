#include "SocketHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "clock.h"
#include "daemon.h"
#include "limited_line.h"
#include "log_escape.h"
#include "nmea.h"
#include "pc_port.h"
#include "run_flag.h"
#include "textUtils.h"
#include "unique_fd.h"

// ---- Local sockets and the LCS relay ----

namespace {

const char lcs_socket_name[] = "GNSS_LCS_SERVER";
constexpr int lcs_connect_attempts = 10;
constexpr long lcs_connect_pause_ms = 10;
// Leaves room in the caller's response for the newline it appends and a terminator.
constexpr size_t lcs_reply_max = response_buf_size - 2;
// The PC's request, the relay's only caller, is at most this long.
constexpr size_t lcs_request_max = request_buf_size - 1;

} // namespace

// The steps the client and the server share: a socket and its address, or an invalid
// holder after the failure's log line.
static UniqueFd local_socket_open(const char *name, SocketNamespace namespaceId, int type,
                                  sockaddr_un *addr, socklen_t *alen)
{
    UniqueFd fd(socket(AF_UNIX, type, 0));
    if (!fd.valid()) {
        syslog(LOG_USER | LOG_ERR, "Failed to call socket");
        return fd;
    }
    if (socket_make_sockaddr_un(name, namespaceId, addr, alen) < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to make sockaddr_un");
        return UniqueFd();
    }
    return fd;
}

int socket_local_client(const char *name, SocketNamespace namespaceId, int type)
{
    static LimitedLine enter_line{pc_line_interval_ms, pc_line_burst};
    enter_line.log(LOG_INFO, "enter function %s", "socket_local_client");
    sockaddr_un addr;
    socklen_t alen = 0;
    UniqueFd fd = local_socket_open(name, namespaceId, type, &addr, &alen);
    if (!fd.valid())
        return -1;
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), alen) < 0) {
        static LimitedLine failed_line{pc_line_interval_ms, pc_line_burst};
        failed_line.log(LOG_ERR, "Failed to connect");
        return -1;
    }
    return fd.release();
}

int socket_local_server(const char *name, SocketNamespace namespaceId, int type)
{
    syslog(LOG_USER | LOG_INFO, "enter function %s", "socket_local_server");
    sockaddr_un addr;
    socklen_t alen = 0;
    UniqueFd fd = local_socket_open(name, namespaceId, type, &addr, &alen);
    if (!fd.valid())
        return -1;
    // A socket file left by an earlier server would make the bind fail.
    if (namespaceId == SOCKET_NAMESPACE_FILESYSTEM)
        unlink(addr.sun_path);
    int enable = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), alen) < 0) {
        syslog(LOG_USER | LOG_ERR, "failed to bind, strerror(errno): %s", strerror(errno));
        return -1;
    }
    // The low bits are the type proper; SOCK_CLOEXEC and SOCK_NONBLOCK lie above them.
    if ((type & 0xf) == SOCK_STREAM && listen(fd.get(), 4) < 0) {
        syslog(LOG_USER | LOG_ERR, "Failed to listen");
        return -1;
    }
    return fd.release();
}

static UniqueFd lcs_connect()
{
    // The pause is 10 ms: with the default timer slack the kernel may end each one 50 us
    // late, which every relayed command would wait for.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (int times = lcs_connect_attempts; times > 0; --times) {
        pause_ms(lcs_connect_pause_ms);
        UniqueFd fd(socket_local_client(lcs_socket_name, SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM));
        if (fd.valid())
            return fd;
        static LimitedLine retry_line{pc_line_interval_ms, pc_line_burst};
        retry_line.log(LOG_ERR, "connect <%s> faild, try again...", lcs_socket_name);
    }
    static LimitedLine failed_line{pc_line_interval_ms, pc_line_burst};
    failed_line.log(LOG_ERR, "connect <%s> faild", lcs_socket_name);
    return UniqueFd();
}

int gpsd_send_cmd(const char *reqt, char *resq)
{
    static LimitedLine connecting_line{pc_line_interval_ms, pc_line_burst};
    connecting_line.log(LOG_DEBUG, "connect socket <%s>...", lcs_socket_name);
    UniqueFd fd = lcs_connect();
    if (!fd.valid())
        return -1;
    static LimitedLine connected_line{pc_line_interval_ms, pc_line_burst};
    connected_line.log(LOG_DEBUG, "connect <%s> success", lcs_socket_name);
    // Escaped for the log alone: the server gets the request byte for byte.
    char shown_buf[log_escape_size(lcs_request_max)];
    static LimitedLine sending_line{pc_line_interval_ms, pc_line_burst};
    sending_line.log(LOG_DEBUG, "send <%s> to <%s>...",
                     log_escape(reqt, shown_buf, sizeof(shown_buf)), lcs_socket_name);

    // One write, as the server takes the command from what arrives; no SIGPIPE if it left.
    ssize_t sent;
    do {
        sent = send(fd.get(), reqt, strlen(reqt), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) {
        static LimitedLine send_failed_line{pc_line_interval_ms, pc_line_burst};
        send_failed_line.log(LOG_ERR, "send cmd failed");
        return 0;
    }
    // One read: the server sends its reply in one piece. No time-out, as a command may
    // wait for a fix.
    ssize_t n;
    do {
        n = read(fd.get(), resq, lcs_reply_max);
    } while (n < 0 && errno == EINTR);
    static LimitedLine reply_line{pc_line_interval_ms, pc_line_burst};
    reply_line.log(LOG_DEBUG, "send cmd success! resq = %s", resq);
    return 0;
}

// ---- gpsd watch client ----

char location_buf[256];
char svstatus_buf[256];
char last_nmea_buf[256];

namespace {

const char handler_name[] = "gpsd_report_handler";
const char gpsd_address[] = "127.0.0.1";
constexpr uint16_t gpsd_port = 2947;
constexpr char gpsd_device[] = "/dev/gnsspty0";
constexpr char watch_command[] =
    "?WATCH={\"nmea\":true,\"pps\":true,\"device\":\"/dev/gnsspty0\"}\r\n";
static_assert(std::string_view(watch_command).find(gpsd_device) != std::string_view::npos,
              "the log lines name the device the watch asks for");
// gpsd that knows the device but hears nothing from it sends nothing either.
constexpr int silence_limit_s = 60;
constexpr int first_retry_s = 1;
constexpr int last_retry_s = 30;
// After a connection on which gpsd refused the watch: gpsd was up a moment ago, and the
// likely end of such a connection is gpsd restarted with the device, so the next watch
// goes within this; a gpsd that refuses and hangs up at once is asked no more often.
constexpr int refused_retry_s = 2;
// Of gpsd's message, what the warning shows.
constexpr size_t refusal_shown_max = 200;

template <size_t N>
void fill_slot(char (&slot)[N], const char *text)
{
    std::memset(slot, 0, N);
    std::memcpy(slot, text, strnlen(text, N - 1));
}

} // namespace

int process_gpsd_report(const char *buffer)
{
    if (!buffer)
        return -1;
    if (std::strncmp(buffer, "location=", 9) == 0) {
        fill_slot(location_buf, std::strchr(buffer, '=') + 1);
        return 1;
    }
    if (std::strncmp(buffer, "svstatus=", 9) == 0) {
        fill_slot(svstatus_buf, std::strchr(buffer, '=') + 1);
        return 2;
    }
    fill_slot(last_nmea_buf, buffer);
    return 0;
}

// Every GPRMC sentence with a valid fix in the text gives a debug line and a position line
// in `log`, whose state goes to `status`; returns how many. The count is given as gpsd's
// stream may hold NUL bytes, which spoil only their line.
size_t parse(const char *nmeaInfo, size_t len, PositionLog &log, ServiceStatus &status)
{
    RmcScanner scanner(std::string_view(nmeaInfo, len));
    Position p;
    size_t fixes = 0;
    while (scanner.next(p)) {
        syslog(LOG_USER | LOG_DEBUG, "latitude = %lf, longitude = %lf", p.latitude,
               p.longitude);
        log.saveText(position_line(getCurrentTime(), p));
        status.set(STATUS_POSITIONS,
                   log.failing() ? status_append_failing : status_positions_written);
        ++fixes;
    }
    return fixes;
}

namespace {

// A connected socket to gpsd with the watch command sent, or an invalid holder.
UniqueFd gpsd_connect()
{
    UniqueFd gpsd_sock_fd(socket(AF_INET, SOCK_STREAM, 0));
    if (!gpsd_sock_fd.valid()) {
        syslog(LOG_USER | LOG_ERR, "%s, socket establish failed, %d, %s", handler_name, errno,
               strerror(errno));
        return gpsd_sock_fd;
    }
    syslog(LOG_USER | LOG_DEBUG, "%s, socket establish ok, gpsd_sock_fd=%d", handler_name,
           gpsd_sock_fd.get());
    sockaddr_in s_addr{};
    s_addr.sin_family = AF_INET;
    s_addr.sin_port = htons(gpsd_port);
    s_addr.sin_addr.s_addr = inet_addr(gpsd_address);
    if (connect(gpsd_sock_fd.get(), reinterpret_cast<sockaddr *>(&s_addr), sizeof s_addr) < 0) {
        syslog(LOG_USER | LOG_ERR, "%s, connect gpsd_sock_fd failed %d %s", handler_name, errno,
               strerror(errno));
        return UniqueFd();
    }
    timeval silence{silence_limit_s, 0};
    setsockopt(gpsd_sock_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
    syslog(LOG_USER | LOG_DEBUG, "%s, connect ok, assume gpsd watch nmea", handler_name);
    // A failed send shows up as the end of the connection at the next receive.
    (void)send(gpsd_sock_fd.get(), watch_command, sizeof watch_command - 1, MSG_NOSIGNAL);
    return gpsd_sock_fd;
}

// gpsd without the device across connections: refused watches from the first to the first
// fix after it are one streak, warned of once, and its end is logged once.
struct DeviceStreak {
    bool missing = false; // gpsd's latest word: the device is not there
    bool open = false;    // warned, and no fix since
    long since_ms = 0;

    void refused(std::string_view message)
    {
        missing = true;
        vesk().status.set(STATUS_GPSD, status_gpsd_no_device);
        if (open)
            return;
        open = true;
        since_ms = monotonic_ms();
        char text_buf[refusal_shown_max + 1];
        size_t n = std::min(message.size(), refusal_shown_max);
        std::memcpy(text_buf, message.data(), n);
        text_buf[n] = '\0';
        char shown_buf[log_escape_size(refusal_shown_max)];
        syslog(LOG_USER | LOG_WARNING, "%s, gpsd refused to watch %s: %s", handler_name,
               gpsd_device, log_escape(text_buf, shown_buf, sizeof shown_buf));
    }
    void sentences()
    {
        if (missing)
            vesk().status.set(STATUS_GPSD, status_gpsd_linked);
        missing = false;
    }
    void fix()
    {
        if (!open)
            return;
        open = false;
        syslog(LOG_USER | LOG_INFO, "%s, %s delivers fixes again, %ld s after gpsd refused it",
               handler_name, gpsd_device, (monotonic_ms() - since_ms) / 1000);
    }
};

// How a connection went, for the wait before the next one.
enum class Session { delivered, refused, failed };

// Receives until the connection ends or the run flag is cleared. A refused watch keeps
// the connection: gpsd streams the device on it as soon as it has the device (a hotplug),
// and ends it when it restarts.
Session gpsd_receive(const UniqueFd &gpsd_sock_fd, char *report_buf, DeviceStreak &device)
{
    GpsdStream stream;
    Session outcome = Session::failed;
    while (loop) {
        int data_len = (int)recv(gpsd_sock_fd.get(), report_buf, 511, 0);
        int recv_errno = errno;
        syslog(LOG_USER | LOG_DEBUG, "%s, data_len %d", handler_name, data_len);
        if (data_len < 0 && recv_errno == EINTR)
            continue;
        if (data_len <= 0)
            break;
        report_buf[data_len] = '\0';
        int data_type = process_gpsd_report(report_buf);
        syslog(LOG_USER | LOG_DEBUG, "%s, data_type %d report_buf=%s", handler_name, data_type,
               report_buf);
        std::string_view lines = stream.take_lines(report_buf, (size_t)data_len);
        if (lines.empty())
            continue;
        if (std::optional<std::string_view> refusal = gpsd_refusal(lines)) {
            device.refused(*refusal);
            if (outcome == Session::failed)
                outcome = Session::refused;
        }
        if (holds_sentence(lines)) {
            device.sentences();
            outcome = Session::delivered;
        }
        if (parse(lines.data(), lines.size(), vesk().positions, vesk().status) > 0)
            device.fix();
    }
    return outcome;
}

// One connection, closed before it returns.
Session gpsd_session(char *report_buf, DeviceStreak &device)
{
    UniqueFd gpsd_sock_fd = gpsd_connect();
    if (!gpsd_sock_fd.valid()) {
        vesk().status.set(STATUS_GPSD, status_gpsd_waiting);
        return Session::failed;
    }
    // While gpsd lacks the device the status says so until sentences come.
    vesk().status.set(STATUS_GPSD, device.missing ? status_gpsd_no_device : status_gpsd_linked);
    Session outcome = gpsd_receive(gpsd_sock_fd, report_buf, device);
    if (!device.missing)
        vesk().status.set(STATUS_GPSD, status_gpsd_waiting);
    return outcome;
}

// One sleep, not slices that look at the run flag: the shutdown ends the process under
// this thread, so waking to see the flag would only cost wake-ups while gpsd is away.
void pause_before_retry(int seconds)
{
    pause_ms(seconds * 1000L);
}

} // namespace

int gpsd_next_wait_s(int wait_s)
{
    return std::min(wait_s * 2, last_retry_s);
}

void *gpsd_report_handler(void *)
{
    char report_buf[512];
    std::memset(report_buf, 0, sizeof report_buf);
    int retry_s = first_retry_s;
    DeviceStreak device;
    while (loop) {
        Session outcome = gpsd_session(report_buf, device);
        if (outcome == Session::delivered)
            retry_s = first_retry_s;
        else if (outcome == Session::refused)
            retry_s = std::min(retry_s, refused_retry_s);
        if (!loop)
            break;
        syslog(LOG_USER | LOG_DEBUG, "%s, gpsd link down, retry in %d s", handler_name, retry_s);
        pause_before_retry(retry_s);
        retry_s = gpsd_next_wait_s(retry_s);
    }
    return nullptr;
}
