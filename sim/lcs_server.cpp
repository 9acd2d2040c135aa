// Simulated LCS server: listens on the abstract local stream socket GNSS_LCS_SERVER and
// answers one command per connection, in one piece, then closes its sending side.
//
// Vocabulary (the command is what the first read brings, trailing blanks and line endings
// dropped, letters in any case):
//          ping           -> pong
//          version        -> lcs-server-sim 1.0
//          position       -> position:22.543096,114.057865   (a simulated fix)
//          echo TEXT      -> TEXT
//          anything else  -> error:unknown command
//
// Scripted behaviour, for tests: a command line (from stdin, or the program's arguments
// joined as the first one) changes how every later connection is answered:
//          reply TEXT               the rest of the line, C escapes decoded (\r \n \x00 ...)
//          pieces MS FIRST SECOND   FIRST, a pause of MS ms, SECOND (words, C escapes)
//          close                    close without replying
//          hang                     never reply; the connection is held open
//          vocab                    back to the vocabulary
//          release                  close the held connections, without a reply
//          quit
// Each command is acknowledged with "ok <command>", a malformed one with "bad <command>".
// Output per connection: "recv <bytes of the first read, C-escaped>", then, once the peer
// has closed, "closed <every byte received on the connection>"; "held" for one kept open.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SocketHandler.h"
#include "cescape.h"
#include "usage.h"

namespace {

const char kName[] = "GNSS_LCS_SERVER";
constexpr int kPeerWaitMs = 5000;

enum class Mode { Vocab, Reply, Pieces, Close, Hang };

struct Behaviour {
    Mode mode = Mode::Vocab;
    std::string first, second;
    int pause_ms = 0;
};

void say(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int listen_abstract(const char *name)
{
    sockaddr_un addr;
    socklen_t len = 0;
    if (socket_make_sockaddr_un(name, SOCKET_NAMESPACE_ABSTRACT, &addr, &len) < 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, (sockaddr *)&addr, len) < 0 || listen(fd, 16) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && std::string(" \t\r\n").find(s.back()) != std::string::npos)
        s.pop_back();
    return s;
}

std::string vocabulary_reply(const std::string &received)
{
    std::string text = trimmed(received);
    std::string cmd = text;
    for (auto &c : cmd)
        c = (char)std::tolower((unsigned char)c);
    if (cmd == "ping")
        return "pong";
    if (cmd == "version")
        return "lcs-server-sim 1.0";
    if (cmd == "position")
        return "position:22.543096,114.057865";
    if (cmd.rfind("echo ", 0) == 0)
        return text.substr(5);
    return "error:unknown command";
}

// Reads what is there within the wait; "" when the peer closed or sent nothing.
std::string read_some(int fd, int wait_ms)
{
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0)
        return {};
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

void send_text(int fd, const std::string &text)
{
    if (!text.empty())
        (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Counts what else arrives until the peer closes, to show nothing followed the command.
size_t drain(int fd)
{
    size_t total = 0;
    for (;;) {
        std::string more = read_some(fd, kPeerWaitMs);
        if (more.empty())
            return total;
        total += more.size();
    }
}

void answer(int fd, const Behaviour &b, std::vector<int> &held)
{
    std::string received = read_some(fd, kPeerWaitMs);
    say("recv " + sim::c_escape(received));
    switch (b.mode) {
    case Mode::Vocab: send_text(fd, vocabulary_reply(received)); break;
    case Mode::Reply: send_text(fd, b.first); break;
    case Mode::Pieces:
        send_text(fd, b.first);
        std::this_thread::sleep_for(std::chrono::milliseconds(b.pause_ms));
        send_text(fd, b.second);
        break;
    case Mode::Close: break;
    case Mode::Hang:
        held.push_back(fd);
        say("held");
        return;
    }
    // The end of the reply; with "close" the only thing the peer gets.
    shutdown(fd, SHUT_WR);
    size_t rest = drain(fd);
    say("closed " + std::to_string(received.size() + rest));
    close(fd);
}

void release(std::vector<int> &held)
{
    for (int fd : held)
        close(fd);
    say("released " + std::to_string(held.size()));
    held.clear();
}

enum class Outcome { applied, malformed, quit };

// Applies one command line, acknowledged with "ok LINE".
Outcome command(const std::string &line, Behaviour &b, std::vector<int> &held)
{
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "quit")
        return Outcome::quit;
    Behaviour next;
    if (verb == "reply") {
        next.mode = Mode::Reply;
        next.first = sim::c_unescape(line.size() > 6 ? line.substr(6) : std::string());
    } else if (verb == "pieces") {
        std::string a, c;
        next.mode = Mode::Pieces;
        if (!(words >> next.pause_ms >> a >> c))
            return Outcome::malformed;
        next.first = sim::c_unescape(a);
        next.second = sim::c_unescape(c);
    } else if (verb == "close") {
        next.mode = Mode::Close;
    } else if (verb == "hang") {
        next.mode = Mode::Hang;
    } else if (verb == "release") {
        release(held);
        next = b;
    } else if (verb != "vocab") {
        return Outcome::malformed;
    }
    b = next;
    say("ok " + line);
    return Outcome::applied;
}

std::string joined_args(int argc, char **argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    return line;
}

const char usage[] = "usage: lcs-server-sim [COMMAND]  (the LCS server, simulated, on the "
                     "abstract socket GNSS_LCS_SERVER; commands on stdin)";

} // namespace

int main(int argc, char **argv)
{
    if (sim::wants_help(argc, argv))
        return sim::print_help(usage);
    if (argc > 1 && argv[1][0] == '-')
        return sim::usage_error("lcs-server-sim", std::string("unknown option ") + argv[1], usage);
    // The first command is applied before the socket is bound, so a wrong one binds nothing.
    Behaviour b;
    std::vector<int> held;
    if (argc > 1) {
        std::string line = joined_args(argc, argv);
        Outcome o = command(line, b, held);
        if (o == Outcome::malformed)
            return sim::usage_error("lcs-server-sim", "bad command '" + line + "'", usage);
        if (o == Outcome::quit)
            return 0;
    }
    int lfd = listen_abstract(kName);
    if (lfd < 0) {
        std::perror("lcs-server-sim: bind/listen GNSS_LCS_SERVER");
        return 1;
    }
    say("ready");

    std::string pending;
    bool stdin_open = true;
    for (;;) {
        pollfd pfds[2] = {{lfd, POLLIN, 0}, {STDIN_FILENO, (short)(stdin_open ? POLLIN : 0), 0}};
        if (poll(pfds, 2, -1) < 0)
            continue;
        if (pfds[0].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                answer(fd, b, held);
        }
        if (pfds[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                stdin_open = false;
                continue;
            }
            pending.append(buf, (size_t)n);
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                Outcome o = command(line, b, held);
                if (o == Outcome::quit)
                    return 0;
                if (o == Outcome::malformed)
                    say("bad " + line);
            }
        }
    }
}
