#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "lcs_sim.h"
#include "pc_link.h"
#include "peers.h"
#include "system_fixture.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

namespace {

class Tools : public vt::SystemTest {};

std::string pc_client_bin()
{
    return vt::tool_path("VESK_PC_CLIENT", VT_PC_CLIENT_BIN);
}

struct Tool {
    std::string bin;
    const char *name;
};

// Every program of sim/ and tests/, each under the name its usage line gives.
std::vector<Tool> every_tool()
{
    return {
        {pc_client_bin(), "pc-client"},
        {vt::adapter_sim_bin(), "gnss-adapter-sim"},
        {vt::lcs_sim_bin(), "lcs-server-sim"},
        {vt::tool_path("VESK_RECEIVER_SIM", VT_RECEIVER_SIM_BIN), "gnss-receiver-sim"},
        {VT_SANDBOX_BIN, "vesk-sandbox"},
        {VT_SYSLOG_TAIL_BIN, "syslog-tail"},
        {VT_BACKGROUND_JOB_BIN, "background-job"},
        {VT_CHECK_PROBE_BIN, "probe"},
        {VT_GPSD_STAND_IN_BIN, "gpsd-stand-in"},
        {VT_PC_FROM_BIN, "pc-from"},
        {VT_CONSUMER_BIN, "consumer"},
    };
}

struct ToolRun {
    int exit = -1; // -1: no normal exit in time
    std::vector<std::string> out, err;
};

std::vector<std::string> file_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Runs `bin args` in `cwd`, its stderr kept in the file `err_path` (outside `cwd`).
ToolRun run_tool(const std::string &bin, const std::vector<std::string> &args,
                 const std::string &cwd, const std::string &err_path)
{
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> sh = {"/bin/sh", "-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh",
                                   err_path};
    for (const auto &a : vt::emulated(argv))
        sh.push_back(a);
    ToolRun r;
    vt::Process p;
    if (!p.start(sh, cwd))
        return r;
    int st = p.wait_exit(10000ms);
    if (st != -1 && WIFEXITED(st))
        r.exit = WEXITSTATUS(st);
    p.wait_stdout_end();
    r.out = p.lines();
    r.err = file_lines(err_path);
    return r;
}

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    std::string why; // after "NAME: " on stderr; empty: a request for the usage
};

bool empty_directory(const std::string &path)
{
    DIR *d = opendir(path.c_str());
    if (!d)
        return false;
    int entries = 0;
    while (dirent *e = readdir(d))
        entries += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    closedir(d);
    return entries == 0;
}

// The answer `r` that case `c` must give: the usage line on stdout, or the reason and
// the usage line on stderr.
void expect_usage_answer(const CommandLineCase &c, const ToolRun &r)
{
    std::string usage_start = std::string("usage: ") + c.name + " ";
    if (c.why.empty()) {
        EXPECT_EQ(r.exit, 0);
        EXPECT_TRUE(r.err.empty()) << ::testing::PrintToString(r.err);
        ASSERT_EQ(r.out.size(), 1u) << ::testing::PrintToString(r.out);
        EXPECT_EQ(r.out[0].rfind(usage_start, 0), 0u) << r.out[0];
    } else {
        EXPECT_EQ(r.exit, 2);
        EXPECT_TRUE(r.out.empty()) << ::testing::PrintToString(r.out);
        ASSERT_EQ(r.err.size(), 2u) << ::testing::PrintToString(r.err);
        EXPECT_EQ(r.err[0].rfind(std::string(c.name) + ": " + c.why, 0), 0u) << r.err[0];
        EXPECT_EQ(r.err[1].rfind(usage_start, 0), 0u) << r.err[1];
    }
}

// Every tool answers --help alone with its usage line on stdout and exit 0, and a wrong
// command line (an unknown option, a value left out or wrong) with its reason and the
// usage line on stderr and exit 2. Either way it exits at once, having made nothing: no socket file, no
// pty link, no bus name, no connection.
TEST_F(Tools, EachToolAnswersHelpAndRefusesAWrongCommandLine)
{
    std::vector<CommandLineCase> cases;
    for (const auto &t : every_tool()) {
        cases.push_back({t.name, {"--help"}, ""});
        cases.push_back({t.name, {"--no-such-option"}, "unknown option --no-such-option"});
    }
    const CommandLineCase wrong_values[] = {
        {"pc-client", {"-w"}, "option -w needs a value"},
        {"gnss-adapter-sim", {"--error", "--delay-ms"}, "option --delay-ms needs a value"},
        {"gnss-adapter-sim", {"--notify-every", "soon"}, "invalid --notify-every 'soon'"},
        {"lcs-server-sim", {"pieces", "10"}, "bad command 'pieces 10'"},
        {"gnss-receiver-sim", {"--rate"}, "option --rate needs a value"},
        {"gnss-receiver-sim", {"--rate", "11"}, "invalid --rate '11' (1 to 10)"},
        {"gnss-receiver-sim", {"--link", "x", "--epochs", "-1"}, "invalid --epochs '-1'"},
        {"vesk-sandbox", {}, "no command"},
        {"vesk-sandbox", {"--"}, "no command"},
        {"syslog-tail", {"a", "b"}, "one path only"},
        {"syslog-tail", {""}, "invalid path ''"},
        {"background-job", {"/dev/null"}, "missing arguments"},
        {"probe", {"now"}, "no arguments taken: now"},
        {"gpsd-stand-in", {}, "no recording"},
        {"gpsd-stand-in", {"--fixes"}, "option --fixes needs a value"},
        {"gpsd-stand-in", {"--fixes", "many"}, "invalid --fixes many"},
        {"pc-from", {"127.0.0.1", "127.0.0.1", "10"}, "missing arguments"},
        {"pc-from", {"127.0.0.1", "127.0.0.1", "0", "ping"}, "SECONDS is not 1 to 3600: 0"},
        {"consumer", {"now"}, "no arguments taken: now"},
    };
    cases.insert(cases.end(), std::begin(wrong_values), std::end(wrong_values));
    std::map<std::string, std::string> bins;
    for (const auto &t : every_tool())
        bins[t.name] = t.bin;
    std::string err_path = scratch() + "/stderr";
    for (const auto &c : cases) {
        std::string shown = c.name;
        for (const auto &a : c.args)
            shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        ASSERT_EQ(bins.count(c.name), 1u);
        ToolRun r = run_tool(bins[c.name], c.args, workdir(), err_path);
        expect_usage_answer(c, r);
        if (!empty_directory(workdir())) {
            ADD_FAILURE() << "it made a file in its directory";
            vt::remove_tree(workdir());
            ASSERT_EQ(mkdir(workdir().c_str(), 0755), 0);
        }
    }
}

struct ClientRun {
    int exit = -1; // -1: no normal exit in time
    std::vector<std::string> lines; // stdout and stderr, in order
};

// Runs pc-client with `args`, its stderr merged into stdout.
ClientRun run_pc_client(const std::vector<std::string> &args, vt::Millis timeout = 15000ms)
{
    std::vector<std::string> argv = {pc_client_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (const auto &a : vt::emulated(argv))
        sh.push_back(a);
    ClientRun r;
    vt::Process p;
    if (!p.start(sh))
        return r;
    int st = p.wait_exit(timeout);
    if (st != -1 && WIFEXITED(st))
        r.exit = WEXITSTATUS(st);
    p.wait_stdout_end();
    r.lines = p.lines();
    return r;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

const char usage_start[] = "usage: pc-client [-h HOST] [-p PORT] [-w SECONDS] [--] COMMAND";

struct UsageCase {
    std::vector<std::string> args;
    int exit;
    std::string first_line; // a prefix
};

// Wrong arguments are a usage error, exit 2, with the reason and the usage line on stderr;
// "-h" alone is a request for the usage. Neither connects anywhere: a listener on the
// default port sees no connection.
TEST_F(Tools, PcClientArgumentErrorsAreUsageErrorsAndConnectNowhere)
{
    const UsageCase cases[] = {
        {{"-h"}, 0, usage_start},
        {{}, 2, "pc-client: no command"},
        {{"-h", "localhost"}, 2, "pc-client: no command"},
        {{"-p"}, 2, "pc-client: option -p needs a value"},
        {{"ping", "-w"}, 2, "pc-client: one command only"},
        {{"-p", "abc", "ping"}, 2, "pc-client: invalid port 'abc'"},
        {{"-p", "7878x", "ping"}, 2, "pc-client: invalid port '7878x'"},
        {{"-p", "0", "ping"}, 2, "pc-client: invalid port '0'"},
        {{"-p", "65536", "ping"}, 2, "pc-client: invalid port '65536'"},
        {{"-p", "-1", "ping"}, 2, "pc-client: invalid port '-1'"},
        {{"-w", "ping"}, 2, "pc-client: invalid wait 'ping'"},
        {{"-w", "0", "ping"}, 2, "pc-client: invalid wait '0'"},
        {{"-h", "", "ping"}, 2, "pc-client: empty host"},
        {{"-x", "ping"}, 2, "pc-client: unknown option -x"},
        {{"--help", "ping"}, 2, "pc-client: unknown option --help"},
        {{"ping", "pong"}, 2, "pc-client: one command only"},
    };
    UniqueFd port(vt::hold_pc_port());
    ASSERT_TRUE(port.valid());
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        ClientRun r = run_pc_client(c.args);
        EXPECT_EQ(r.exit, c.exit);
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0].rfind(c.first_line, 0), 0u) << r.lines[0];
        if (c.exit == 2) {
            ASSERT_EQ(r.lines.size(), 2u);
            EXPECT_EQ(r.lines[1].rfind(usage_start, 0), 0u) << r.lines[1];
        }
        EXPECT_FALSE(readable(port.get())) << "pc-client connected";
    }
}

// A listening socket on 127.0.0.1:port; -1 on failure.
int listen_on(int port, int backlog = 4)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && listen(fd, backlog) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A connection to 127.0.0.1:port; -1 on failure.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr *)&addr, sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

const char closing_port[] = "7880"; // accepts, and ends the connection without a word
const char silent_port[] = "7881";  // the kernel completes the connect; nobody reads
// Its accept queue (backlog 0) is full with one connection nobody takes, so the kernel
// drops further connection requests and a connect waits.
const char full_port[] = "7882";

// How the closing port ends a connection once the request is in.
enum class End { none, close, reset };

// Accepts one connection on `listener`, waits for its request and ends it: an orderly
// close once the request is read, or a reset (a close with the request unread).
void end_one_connection(int listener, End how)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1)
        return;
    int fd = accept(listener, nullptr, nullptr);
    pollfd q{fd, POLLIN, 0};
    char buf[128];
    if (poll(&q, 1, 15000) == 1 && how == End::close)
        (void)!recv(fd, buf, sizeof buf, 0);
    close(fd);
}

struct ExchangeCase {
    const char *what;
    std::vector<std::string> args;
    int exit;
    std::string line; // a prefix of the one line printed
    End end = End::none;
};

// Each outcome of an exchange, against real vesk and real listeners: a response (also
// through a host name, and for a command that looks like an option), no connection with
// the connect's own reason (the wait bounds the connect too), and a connection without a
// response.
TEST_F(Tools, PcClientReportsEachOutcomeWithItsReason)
{
    const ExchangeCase cases[] = {
        {"vesk by address", {"StartGPSLocation"}, 0,
         "256 bytes: \"cmd:StartGPSLocation,status:ok\\n\" + 225 NUL"},
        {"vesk by name", {"-h", "localhost", "-p", "7878", "EndGPSLocation"}, 0,
         "256 bytes: \"cmd:EndGPSLocation,status:ok\\n\" + 227 NUL"},
        {"escapes decoded, after --", {"-w", "10", "--", "-h\\x20echo\\r\\n"}, 0,
         "256 bytes: \"error:unknown command\\n\" + 234 NUL"},
        {"nobody on the port", {"-p", "7879", "ping"}, 1,
         "pc-client: connect to 127.0.0.1 port 7879: Connection refused"},
        {"a name that does not resolve", {"-h", "no-such-host.invalid", "ping"}, 1,
         "pc-client: no-such-host.invalid: "},
        {"closed without a response", {"-p", closing_port, "ping"}, 3,
         "pc-client: the connection closed without a response", End::close},
        {"reset without a response", {"-p", closing_port, "ping"}, 3,
         "pc-client: receive: Connection reset by peer", End::reset},
        {"silent for the wait", {"-p", silent_port, "-w", "1", "ping"}, 3,
         "pc-client: no response within 1 s"},
        {"no connect within the wait", {"-p", full_port, "-w", "1", "ping"}, 1,
         "pc-client: connect to 127.0.0.1 port 7882: Connection timed out"},
    };
    vt::LcsSim lcs;
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    int closing = listen_on(std::stoi(closing_port));
    int silent = listen_on(std::stoi(silent_port));
    int full = listen_on(std::stoi(full_port), 0);
    int filler = connect_to(std::stoi(full_port));
    ASSERT_GE(closing, 0);
    ASSERT_GE(silent, 0);
    ASSERT_GE(full, 0);
    ASSERT_GE(filler, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::thread closer;
        if (c.end != End::none)
            closer = std::thread(end_one_connection, closing, c.end);
        ClientRun r = run_pc_client(c.args);
        if (closer.joinable())
            closer.join();
        EXPECT_EQ(r.exit, c.exit);
        ASSERT_EQ(r.lines.size(), 1u) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(r.lines[0].rfind(c.line, 0), 0u) << r.lines[0];
    }
    EXPECT_TRUE(lcs.wait_received("-h echo\r\n"));
    EXPECT_TRUE(adapter.wait_call("powerup"));
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    close(closing);
    close(silent);
    close(full);
    close(filler);
}

struct ManCase {
    const char *page; // under packaging/man/, as the build configured it
    std::vector<std::string> shown; // texts the rendered page must hold, as typed
};

// Runs `command` through sh (its stderr dropped) and returns its stdout; exit in `*exit`.
std::string shell_output(const std::string &command, int *exit)
{
    vt::Process p;
    *exit = -1;
    if (!p.start({"/bin/sh", "-c", command}))
        return "";
    int st = p.wait_exit(30000ms);
    if (st != -1 && WIFEXITED(st))
        *exit = WEXITSTATUS(st);
    p.wait_stdout_end();
    std::string out;
    for (const auto &l : p.lines())
        out += l + "\n";
    return out;
}

// The text as a reader sees it on one line: hyphenation at line ends undone, runs of
// blanks and line ends made one blank.
std::string flowed(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "\u2010\n") == 0) { // U+2010 HYPHEN, the renderer's break
            i += 3;
            while (i + 1 < text.size() && text[i + 1] == ' ')
                ++i;
        } else if (text[i] == ' ' || text[i] == '\n') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// The man pages as man(1) renders them: no formatter warning, no stray escape (a
// backslash before a blank), their examples as they are to be typed, and the package's
// version in the footer.
TEST(ManPages, RenderTheirEscapesAndExamplesAsTyped)
{
    if (access("/usr/bin/man", X_OK) != 0)
        VT_CANNOT_RUN("man (man-db) is not installed");
    const ManCase cases[] = {
        {"pc-client.1",
         {"The escapes are \\r, \\n, \\t, \\\\, \\0 (a NUL byte) and \\xHH",
          "'ping\\r\\n' sends ping and a CRLF", "'ping\\x00' a NUL byte",
          "256 bytes: \"cmd:StartGPSLocation,status:ok\\n\" + 225 NUL",
          "pc-client [-h host] [-p port] [-w seconds] [--] command"}},
        {"vesk.8",
         {"are written as \\xHH (a backslash is \\x5c)",
          "# /etc/systemd/system/vesk.socket.d/pc-network.conf [Socket] IPAddressDeny=any "
          "IPAddressAllow=localhost IPAddressAllow=192.168.10.0/24",
          "# /etc/systemd/system/vesk.service.d/debug.conf [Service] LogLevelMax=debug "
          "StandardOutput=journal",
          "journalctl -t vesk -p warning -g '^(?!vesk (start )?accept|\\d+ lines held back: vesk accept)'",
          "cp /usr/share/doc/vesk/examples/99-gnsspty0.rules /etc/udev/rules.d/ "
          "editor /etc/udev/rules.d/99-gnsspty0.rules udevadm control --reload "
          "udevadm trigger --subsystem-match=tty"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        std::string path = std::string(VT_MAN_DIR) + "/" + c.page;
        std::string env = "LANG=C.UTF-8 MANWIDTH=80 ";
        int exit = -1;
        std::string warnings =
            shell_output(env + "man --warnings -l '" + path + "' 2>&1 >/dev/null", &exit);
        EXPECT_EQ(warnings, "");
        std::string text = flowed(shell_output(env + "man -l '" + path + "'", &exit));
        ASSERT_EQ(exit, 0);
        EXPECT_EQ(text.find("\\ "), std::string::npos) << text;
        for (const auto &want : c.shown)
            EXPECT_NE(text.find(want), std::string::npos) << want << "\nnot in:\n" << text;
        const std::string version = vt::package_version();
        ASSERT_FALSE(version.empty());
        EXPECT_NE(text.find(" vesk " + version + " "), std::string::npos)
            << "the footer names vesk " << version << ":\n" << text;
    }
}

} // namespace
