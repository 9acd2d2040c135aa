// pc-client: sends one command to vesk's PC command port and shows the response.
//
//   pc-client [-h HOST] [-p PORT] [-w SECONDS] COMMAND
//
// COMMAND is sent as given after C escapes are decoded, so 'StartGPSLocation\r\n' sends a
// CRLF; nothing is added. The response is read until vesk closes the connection and shown
// as its length, the text up to the first NUL (C-escaped), and what follows, for example
//   256 bytes: "cmd:StartGPSLocation,status:ok\n" + 225 NUL
// Exit status: 0 with a response, 1 when the connection failed, 2 without a response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cescape.h"
#include "usage.h"

namespace {

const char usage[] = "usage: pc-client [-h HOST] [-p PORT] [-w SECONDS] COMMAND  "
                      "(one command to vesk's PC command port, the response shown)";

struct Options {
    std::string host = "127.0.0.1";
    int port = 7878;
    int wait_s = 60;
    std::string command;
};

bool parse(int argc, char **argv, Options &o)
{
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] && !argv[i][2]; i += 2) {
        switch (argv[i][1]) {
        case 'h': o.host = argv[i + 1]; break;
        case 'p': o.port = std::atoi(argv[i + 1]); break;
        case 'w': o.wait_s = std::atoi(argv[i + 1]); break;
        default: return false;
        }
    }
    if (i + 1 != argc)
        return false;
    o.command = sim::c_unescape(argv[i]);
    return true;
}

int connect_to(const Options &o)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)o.port);
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{o.wait_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    if (sim::wants_help(argc, argv))
        return sim::print_help(usage);
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "%s\n", usage);
        return 1;
    }
    int fd = connect_to(o);
    if (fd < 0) {
        std::perror("pc-client: connect");
        return 1;
    }
    if (!o.command.empty() && send(fd, o.command.data(), o.command.size(), MSG_NOSIGNAL) < 0)
        std::perror("pc-client: send");
    std::string response;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        response.append(buf, (size_t)n);
    close(fd);
    if (response.empty()) {
        std::fprintf(stderr, "pc-client: no response\n");
        return 2;
    }
    std::printf("%s\n", sim::describe_bytes(response).c_str());
    return 0;
}
