// pc-client: sends one command to vesk's PC command port and shows the response.
//
//   pc-client [-h HOST] [-p PORT] [-w SECONDS] [--] COMMAND
//
// COMMAND is sent as given after C escapes are decoded, so 'StartGPSLocation\r\n' sends a
// CRLF; nothing is added. The response is read until vesk closes the connection and shown
// as its length, the text up to the first NUL (C-escaped), and what follows, for example
//   256 bytes: "cmd:StartGPSLocation,status:ok\n" + 225 NUL
// Exit status: 0 with a response, 1 when no connection was made, 2 for a usage error, 3
// when the connection brought no response.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cescape.h"
#include "unique_fd.h"
#include "usage.h"

namespace {

const char usage[] = "usage: pc-client [-h HOST] [-p PORT] [-w SECONDS] [--] COMMAND  "
                     "(one command to vesk's PC command port, the response shown)";

constexpr int exit_response = 0;
constexpr int exit_no_connection = 1;
constexpr int exit_no_response = 3;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "7878";
    long wait_s = 60;
    std::string command;
};

// One option and its value into `o`; an empty result, or why the value is wrong.
std::string take_option(char option, const char *value, Options &o)
{
    long n = 0;
    switch (option) {
    case 'h':
        if (!*value)
            return "empty host";
        o.host = value;
        return "";
    case 'p':
        if (!sim::parse_number(value, 1, 65535, n))
            return std::string("invalid port '") + value + "' (1 to 65535)";
        o.port = std::to_string(n);
        return "";
    case 'w':
        if (!sim::parse_number(value, 1, 86400, n))
            return std::string("invalid wait '") + value + "' (1 to 86400 seconds)";
        o.wait_s = n;
        return "";
    default:
        return std::string("unknown option -") + option;
    }
}

bool is_option(const std::string &a)
{
    return a == "-h" || a == "-p" || a == "-w";
}

// The options, then exactly one command; an empty result, or what is wrong.
std::string parse(int argc, char **argv, Options &o)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-')
            break;
        if (!is_option(a))
            return "unknown option " + a;
        if (i + 1 == argc)
            return "option " + a + " needs a value";
        std::string why = take_option(a[1], argv[++i], o);
        if (!why.empty())
            return why;
    }
    if (i == argc)
        return "no command";
    if (i + 1 != argc)
        return "one command only (quote it when it holds blanks)";
    o.command = sim::c_unescape(argv[i]);
    return "";
}

// The wait bounds the connect (SO_SNDTIMEO) as well as every receive.
void set_wait(int fd, long wait_s)
{
    timeval tv{wait_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string numeric_host(const addrinfo *ai)
{
    char host[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

// Tries the host's addresses in order until one takes the connection. When none does,
// each failure is reported with the connect's own error; a failure followed by a success
// (a name's IPv6 address where vesk listens on IPv4 only) is no news.
UniqueFd connect_to(const Options &o)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "pc-client: %s: %s\n", o.host.c_str(),
                     rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> list(found, freeaddrinfo);
    std::string failures;
    for (const addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
        UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.valid()) {
            set_wait(fd.get(), o.wait_s);
            if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0)
                return fd;
        }
        // A blocking connect whose SO_SNDTIMEO ran out says EINPROGRESS.
        int err = errno == EINPROGRESS ? ETIMEDOUT : errno;
        failures += "pc-client: connect to " + numeric_host(ai) + " port " + o.port + ": " +
                    std::strerror(err) + "\n";
    }
    std::fputs(failures.c_str(), stderr);
    return UniqueFd();
}

// Reads until the peer closes; the errno that ended it early, or 0 after the close.
int read_response(int fd, std::string &response)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            response.append(buf, (size_t)n);
        else if (n == 0)
            return 0;
        else if (errno != EINTR)
            return errno;
    }
}

void report_read_end(int err, long wait_s, bool got_response)
{
    if (err == EAGAIN || err == EWOULDBLOCK)
        std::fprintf(stderr, "pc-client: %s within %ld s\n",
                     got_response ? "no close" : "no response", wait_s);
    else if (err != 0)
        std::fprintf(stderr, "pc-client: receive: %s\n", std::strerror(err));
    else if (!got_response)
        std::fprintf(stderr, "pc-client: the connection closed without a response\n");
}

int exchange(const Options &o)
{
    UniqueFd fd = connect_to(o);
    if (!fd.valid())
        return exit_no_connection;
    if (!o.command.empty() &&
        send(fd.get(), o.command.data(), o.command.size(), MSG_NOSIGNAL) < 0)
        std::fprintf(stderr, "pc-client: send: %s\n", std::strerror(errno));
    std::string response;
    int err = read_response(fd.get(), response);
    report_read_end(err, o.wait_s, !response.empty());
    if (response.empty())
        return exit_no_response;
    std::printf("%s\n", sim::describe_bytes(response).c_str());
    return exit_response;
}

} // namespace

int main(int argc, char **argv)
{
    // "-h" alone asks for the usage too: it cannot be a host without a command.
    if (sim::wants_help(argc, argv) || (argc == 2 && std::strcmp(argv[1], "-h") == 0))
        return sim::print_help(usage);
    Options o;
    std::string why = parse(argc, argv, o);
    if (!why.empty())
        return sim::usage_error("pc-client", why, usage);
    return exchange(o);
}
