// The PC command port over real TCP, with the simulated adapter on the private bus and the
// simulated LCS server on GNSS_LCS_SERVER.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "cescape.h"
#include "lcs_sim.h"
#include "pc_crowd.h"
#include "pc_link.h"
#include "proc_stats.h"
#include "system_fixture.h"
#include "unique_fd.h"

using namespace std::chrono_literals;
using vt::nul_padded;

namespace {

const std::string kStartOk = "cmd:StartGPSLocation,status:ok\n";
const std::string kEndOk = "cmd:EndGPSLocation,status:ok\n";
const std::string kStartError = "cmd:StartGPSLocation,status:error\n";
const std::string kEndError = "cmd:EndGPSLocation,status:error\n";
const std::string kLcs = "GNSS_LCS_SERVER";

// Responses are compared in this form, which shows text and NUL runs readably.
std::string shown(const std::string &bytes) { return sim::describe_bytes(bytes); }

class PcCommand : public vt::SystemTest {
protected:
    void TearDown() override
    {
        lcs.stop();
        vt::SystemTest::TearDown();
    }

    // A failing accept is tried again and again, each time after its pause (100 ms): five
    // more failures take at least four pauses however slow the machine, where a spinning
    // loop would log them at once.
    void expect_retries_paced(const std::string &line)
    {
        // The time first: this thread may be held up between the two, while more fail.
        auto from = std::chrono::steady_clock::now();
        int before = log().count(line);
        EXPECT_TRUE(log().wait_for(line, 20000ms, before + 5)) << "the server stopped trying";
        EXPECT_GE(std::chrono::steady_clock::now() - from, 350ms)
            << "the server spins on a failing accept";
    }

    // vesk up to its accept loop.
    bool start_serving()
    {
        return start_vesk() && log().wait_for("vesk start accept", 10000ms);
    }

    // Sends `request` and expects `response` padded to 256 bytes, then the close.
    void expect_exchange(const std::string &request, const std::string &response)
    {
        auto x = vt::pc_request(request);
        ASSERT_TRUE(x.connected);
        EXPECT_EQ(shown(x.response), shown(nul_padded(response)));
        EXPECT_TRUE(x.closed) << "vesk did not close the connection";
    }

    int level_of(const std::string &text)
    {
        auto e = log().find(text);
        return e ? e->level : -1;
    }

    vt::LcsSim lcs;
};

struct PowerCase {
    const char *request;
    const std::string &response;
    const char *method;
};

TEST_F(PcCommand, PowerCommandsCallTheAdapterOnceAndAcknowledge)
{
    const PowerCase cases[] = {
        {"StartGPSLocation", kStartOk, "powerup"},
        {"startgpslocation", kStartOk, "powerup"},
        {"STARTGPSLOCATION\r\n", kStartOk, "powerup"},
        {"please StartGPSLocation now", kStartOk, "powerup"},
        {"EndGPSLocation StartGPSLocation", kStartOk, "powerup"},
        {"EndGPSLocation", kEndOk, "powerdown"},
        {"endgpsLOCATION\n", kEndOk, "powerdown"},
    };
    ASSERT_EQ(kStartOk.size(), 31u);
    ASSERT_EQ(kEndOk.size(), 29u);
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start());
    ASSERT_TRUE(start_serving());
    for (const auto &c : cases) {
        SCOPED_TRACE(sim::c_escape(c.request));
        int up = adapter.calls("powerup"), down = adapter.calls("powerdown");
        expect_exchange(c.request, c.response);
        bool is_up = std::string(c.method) == "powerup";
        EXPECT_TRUE(adapter.wait_call(c.method, 5000ms, (is_up ? up : down) + 1));
        EXPECT_EQ(adapter.calls(is_up ? "powerdown" : "powerup"), is_up ? down : up);
    }
    EXPECT_TRUE(lcs.connections().empty()) << "a power command was relayed";
}

TEST_F(PcCommand, PowerRepliesSayErrorWhenTheAdapterFailsOrIsAbsent)
{
    ASSERT_TRUE(adapter.start({"--error"}));
    ASSERT_TRUE(start_serving());
    expect_exchange("StartGPSLocation", kStartError);
    expect_exchange("EndGPSLocation", kEndError);
    EXPECT_TRUE(adapter.wait_call("powerup"));
    EXPECT_TRUE(adapter.wait_call("powerdown"));

    adapter.stop();
    expect_exchange("StartGPSLocation", kStartError);
    expect_exchange("EndGPSLocation", kEndError);
    EXPECT_TRUE(log().wait_for("rsp_msg: " + kEndError, 2000ms, 2));
}

TEST_F(PcCommand, LogsItsLinesAtTheirLevels)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving());
    expect_exchange("StartGPSLocation", kStartOk);
    ASSERT_TRUE(log().wait_for_prefix("close connection: "));

    EXPECT_EQ(level_of("vesk start accept"), LOG_ERR);
    EXPECT_EQ(level_of("vesk accept 16"), LOG_ERR) << "the peer address length, 16";
    EXPECT_EQ(level_of("receive cmd: StartGPSLocation"), LOG_DEBUG);
    EXPECT_EQ(level_of("rsp_msg: " + kStartOk), LOG_DEBUG);
    // The descriptors of the listening socket and of the connection, as numbers.
    int listen_fd = -1, conn_fd = -1;
    for (const auto &e : log().entries()) {
        if (sscanf(e.text.c_str(), "vesk server socket fd: %d", &listen_fd) == 1) {
            EXPECT_EQ(e.level, LOG_DEBUG);
            EXPECT_EQ(e.text.back(), '\n');
        }
        if (sscanf(e.text.c_str(), "close connection: %d", &conn_fd) == 1) {
            EXPECT_EQ(e.level, LOG_DEBUG);
        }
    }
    // Not ordered: the gpsd client's attempts free lower numbers that accept then reuses.
    EXPECT_GE(listen_fd, 0);
    EXPECT_GE(conn_fd, 0);
    EXPECT_NE(conn_fd, listen_fd);
    for (const auto &e : log().entries()) {
        EXPECT_EQ(e.facility, LOG_USER) << e.text;
    }
}

// What the PC sent, and how the log lines show it.
struct RelayCase {
    std::string request;
    std::string shown;
};

// The LCS server gets the request byte for byte; the log shows control bytes, DEL and the
// backslash as \xHH, so received text can neither break a log line nor forge one.
TEST_F(PcCommand, RelaysOtherTextUnchangedAndLogsItEscaped)
{
    const RelayCase cases[] = {
        {"abc", "abc"},
        {"GetStatus\r\n", "GetStatus\\x0d\\x0a"},
        {"ping\n", "ping\\x0a"},
        {"StartGPSLocatio", "StartGPSLocatio"},
        {"GPSLocation", "GPSLocation"},
        {"a\ttab and spaces ", "a\\x09tab and spaces "},
        {"PING\nvesk: create pc_request_handler thread fail\x1b[2J",
         "PING\\x0avesk: create pc_request_handler thread fail\\x1b[2J"},
        {"dir\\x41\x7f\x01", "dir\\x5cx41\\x7f\\x01"},
        {"caf\xc3\xa9 %s%n", "caf\xc3\xa9 %s%n"},
    };
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start("reply ok"));
    ASSERT_TRUE(start_serving());
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(sim::c_escape(c.request));
        expect_exchange(c.request, "ok\n");
        ASSERT_TRUE(lcs.wait_connections(++n));
        auto got = lcs.connections().back();
        EXPECT_EQ(sim::c_escape(got.request), sim::c_escape(c.request));
        EXPECT_EQ(got.total, c.request.size()) << "bytes after the request";
        std::string send_line = "send <" + c.shown + "> to <" + kLcs + ">...";
        ASSERT_TRUE(log().wait_for("rsp_msg: ok\n", 5000ms, n));
        EXPECT_EQ(log().count(send_line), 1) << sim::c_escape(send_line);
        EXPECT_EQ(log().count("receive cmd: " + c.shown), 1);
    }
    // No line of vesk's holds a control byte that came from the network.
    for (const auto &e : log().entries()) {
        if (e.text.rfind("receive cmd: ", 0) != 0 && e.text.rfind("send <", 0) != 0)
            continue;
        for (unsigned char b : e.text)
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << sim::c_escape(e.text);
    }
    EXPECT_EQ(log().count("create pc_request_handler thread fail"), 0);
    EXPECT_EQ(adapter.calls("powerup") + adapter.calls("powerdown"), 0);
    EXPECT_EQ(level_of("connect <" + kLcs + "> success"), LOG_DEBUG);
    EXPECT_EQ(level_of("send cmd success! resq = ok"), LOG_DEBUG);
    EXPECT_EQ(level_of("rsp_msg: ok\n"), LOG_DEBUG);
}

struct ReplyCase {
    const char *what;
    std::string lcs_command;
    std::string response;
};

TEST_F(PcCommand, TheLcsReplyBecomesTheResponse)
{
    std::string digits;
    while (digits.size() < 300)
        digits += "0123456789";
    const ReplyCase cases[] = {
        {"two characters", "reply ok", "ok\n"},
        {"300 bytes, cut at 254", "reply " + digits, digits.substr(0, 254) + "\n"},
        {"two pieces: the first", "pieces 300 first second", "first\n"},
        {"closed without a reply", "close", "\n"},
        {"a NUL inside", "reply ab\\x00cd", std::string("ab\n\0d", 5)},
        {"its own vocabulary", "vocab", "pong\n"},
        {"a control byte inside", "reply a\\tb\\x1b", "a\tb\x1b\n"},
    };
    ASSERT_TRUE(lcs.start());
    ASSERT_TRUE(start_serving());
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(lcs.command(c.lcs_command));
        expect_exchange("ping", c.response);
        // Replies are logged as they came, unlike what the PC sent.
        std::string text = c.response.c_str();
        EXPECT_TRUE(log().wait_for("rsp_msg: " + text, 5000ms)) << sim::c_escape(text);
        EXPECT_EQ(log().count_prefix("send cmd success! resq = "), ++n);
    }
    EXPECT_EQ(log().count("send cmd success! resq = a\tb\x1b"), 1);
}

TEST_F(PcCommand, WithoutTheLcsTheResponseIsANewline)
{
    ASSERT_TRUE(start_serving());
    // The relay's attempts and their lines are its own (local_socket_test.cpp); here, that
    // its giving up reaches the PC as the bare newline, in one relay.
    expect_exchange("ping", "\n");
    ASSERT_TRUE(log().wait_for("rsp_msg: \n"));
    EXPECT_EQ(log().count("connect socket <" + kLcs + ">..."), 1);
    EXPECT_EQ(log().count("connect <" + kLcs + "> faild"), 1);
    EXPECT_EQ(log().count_prefix("send "), 0);
}

// A PC that closes before sending is handed over by the kernel with its end of stream:
// "recv error!". One that resets before sending never leaves the kernel, which waits for
// a request: nothing is logged.
TEST_F(PcCommand, APeerThatSendsNothingIsDroppedAndTheNextIsServed)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving());
    struct Peer {
        const char *what;
        bool reset;
        int logged;
    };
    const Peer peers[] = {{"closes", false, 1}, {"resets", true, 0}};
    for (const auto &p : peers) {
        SCOPED_TRACE(p.what);
        int before = log().count("recv error!");
        vt::PcConnection silent;
        ASSERT_TRUE(silent.connect());
        if (p.reset)
            silent.reset();
        else
            silent.close();
        if (p.logged) {
            EXPECT_TRUE(log().wait_for("recv error!", 5000ms, before + 1));
        }
        expect_exchange("StartGPSLocation", kStartOk);
        ASSERT_TRUE(log().wait_for_prefix("close connection: "));
        EXPECT_EQ(log().count("recv error!"), before + p.logged);
    }
    EXPECT_EQ(level_of("recv error!"), LOG_ERR);
    EXPECT_EQ(log().count("accept error!"), 0);
}

// The lowest descriptor number that process `pid` has free.
int lowest_free_fd(pid_t pid)
{
    for (int fd = 0;; ++fd) {
        std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        if (access(path.c_str(), F_OK) != 0)
            return fd;
    }
}

TEST_F(PcCommand, AnAcceptFailureIsLoggedAndTheServerGoesOnWithoutSpinning)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving());
    // Descriptors settle once the bus receiver has connected and a call has been made.
    ASSERT_TRUE(log().wait_for("status_signal_receiver, register gnss status receiver"));
    expect_exchange("StartGPSLocation", kStartOk);
    // The connection's descriptor is gone once vesk has seen the PC close and logged so.
    ASSERT_TRUE(log().wait_for_prefix("close connection: "));
    pid_t pid = vesk().pid();
    rlimit saved{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    // With no descriptor number left below the limit, accept fails with EMFILE.
    rlimit tight = saved;
    tight.rlim_cur = (rlim_t)lowest_free_fd(pid);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    // An accept already waiting holds its descriptor from before: a silent connection
    // uses it up, or, if the server had not got there yet, waits in the backlog.
    {
        vt::PcConnection silent;
        ASSERT_TRUE(silent.connect());
    }
    ASSERT_TRUE(log().wait_for("accept error!"));

    vt::PcConnection pc;
    ASSERT_TRUE(pc.connect());
    ASSERT_TRUE(pc.send("StartGPSLocation"));
    expect_retries_paced("accept error!");
    EXPECT_EQ(level_of("accept error!"), LOG_ERR);
    EXPECT_FALSE(pc.readable(0ms));

    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_EQ(shown(pc.read_all()), shown(nul_padded(kStartOk)));
    EXPECT_TRUE(log().wait_for("recv error!"));
    EXPECT_EQ(log().count("recv error!"), 1) << "the silent connection";
    expect_exchange("EndGPSLocation", kEndOk);
}

TEST_F(PcCommand, ALongRequestIsCutAt127BytesAndStillAnswered)
{
    std::string request;
    for (char c = 'a'; request.size() < 300; c = c == 'z' ? 'a' : c + 1)
        request += c;
    ASSERT_TRUE(lcs.start("reply ok"));
    ASSERT_TRUE(start_serving());
    expect_exchange(request, "ok\n");
    ASSERT_TRUE(lcs.wait_connections(1));
    EXPECT_EQ(lcs.connections()[0].request, request.substr(0, 127));
    EXPECT_EQ(lcs.connections()[0].total, 127u);
}

TEST_F(PcCommand, AHangingLcsHoldsEveryPcUntilItCloses)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start("hang"));
    ASSERT_TRUE(start_serving());
    vt::PcConnection first, second;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.send("GetFix"));
    ASSERT_TRUE(lcs.wait_received("GetFix"));
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(second.send("StartGPSLocation"));

    // No time-out of vesk's own on the LCS reply; the second PC waits in the backlog.
    EXPECT_FALSE(first.readable(1500ms));
    EXPECT_FALSE(second.readable(0ms));
    EXPECT_EQ(adapter.calls("powerup"), 0);

    ASSERT_TRUE(lcs.command("release"));
    EXPECT_EQ(shown(first.read_all()), shown(nul_padded("\n")));
    EXPECT_TRUE(first.closed());
    EXPECT_EQ(shown(second.read_all()), shown(nul_padded(kStartOk)));
    EXPECT_TRUE(adapter.wait_call("powerup"));
}

// The server tries again after 1, 2, 4 ... s (at most 30 s) and serves once the port is
// free; the rest of vesk runs on meanwhile.
TEST_F(PcCommand, WhenThePortIsTakenTheServerRetriesWithDoublingWaitsUntilItIsFree)
{
    // Closed with the test, also one that fails half-way: the next test of the process
    // needs the port.
    UniqueFd holder(vt::hold_pc_port());
    ASSERT_TRUE(holder.valid());

    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk());
    std::vector<std::chrono::steady_clock::time_point> failed;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(log().wait_for("bind error!", 15000ms, n));
        failed.push_back(*log().received_at("bind error!", n));
    }
    EXPECT_EQ(level_of("bind error!"), LOG_ERR);
    auto first_wait = failed[1] - failed[0], second_wait = failed[2] - failed[1];
    EXPECT_GE(first_wait, 800ms);
    EXPECT_GE(second_wait, 1800ms);
    EXPECT_GT(second_wait, first_wait + 500ms) << "the waits do not double";
    EXPECT_LE(second_wait, 10s);
    ASSERT_TRUE(wait_vesk_parked());
    EXPECT_EQ(log().count("vesk start accept"), 0);

    holder.reset();
    EXPECT_TRUE(log().wait_for("vesk start accept", 15000ms));
    expect_exchange("StartGPSLocation", kStartOk);
    EXPECT_EQ(log().count("bind error!"), 3) << "tried again once the port was bound";
    ASSERT_TRUE(vesk().signal(SIGINT));
    int st = vesk().wait_exit(10000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_EQ(adapter.calls("powerdown"), 1);
}

TEST_F(PcCommand, OpenDescriptorsDoNotGrowOver500Connections)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start());
    ASSERT_TRUE(start_serving());
    // Every way a connection can go: silent close, reset, power command, relayed command.
    auto one = [&](int kind) {
        vt::PcConnection c;
        if (kind < 2) {
            if (!c.connect())
                return false;
            kind == 0 ? c.close() : c.reset();
            return true;
        }
        auto x = vt::pc_request(kind == 2 ? "StartGPSLocation" : "ping");
        return x.response.size() == 256 && x.closed;
    };
    // vesk closes an answered connection once it has seen the PC close, a moment after
    // the PC has read the end of the stream: count descriptors once it has logged so.
    auto closed_all = [&](int answered_so_far) {
        return log().wait_for_prefix("close connection: ") &&
               vt::wait_until([&] {
                   return log().count_prefix("close connection: ") >= answered_so_far;
               });
    };
    for (int kind = 0; kind < 4; ++kind)
        ASSERT_TRUE(one(kind));
    ASSERT_TRUE(one(3)); // behind the silent ones
    ASSERT_TRUE(closed_all(3));
    // The status receiver's bus connection comes up on a thread of its own.
    ASSERT_TRUE(adapter.notify_until_answered(1));
    int before = vt::open_descriptors(vesk().pid());
    std::string before_list = vt::descriptor_list(vesk().pid());
    ASSERT_GT(before, 0);

    int answered = 0;
    for (int i = 0; i < 500; ++i)
        answered += one(i % 4);
    ASSERT_TRUE(one(3));
    EXPECT_EQ(answered, 500);
    ASSERT_TRUE(closed_all(3 + 250 + 1));
    // A gpsd connect attempt holds a socket for a moment: a leak stays.
    EXPECT_TRUE(vt::wait_until([&] { return vt::open_descriptors(vesk().pid()) <= before; }))
        << "before:\n" << before_list << "after:\n" << vt::descriptor_list(vesk().pid());
    // Only the ones that closed: a reset before the request never leaves the kernel.
    EXPECT_TRUE(log().wait_for("recv error!", 5000ms, 1 + 125));
}

// ---- How a served connection ends ----

using Clock = std::chrono::steady_clock;

long ms(Clock::duration d)
{
    return (long)std::chrono::duration_cast<vt::Millis>(d).count();
}


// A request longer than one receive: the keyword or text first, then filler to 10 KiB.
std::string long_request(const std::string &head)
{
    return head + std::string(10240 - head.size(), 'x');
}

// The rest of the request is read and dropped, so the close ends in a FIN: the PC reads
// its 256 bytes and then the end of the stream, never a reset.
TEST_F(PcCommand, ARequestLongerThanOneReceiveGetsItsResponseAndAnOrderlyEnd)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start("reply ok"));
    ASSERT_TRUE(start_serving());
    const std::pair<std::string, std::string> kinds[] = {{"StartGPSLocation", kStartOk},
                                                         {"ping", "ok\n"}};
    for (int round = 0; round < 20; ++round) {
        const auto &[head, response] = kinds[round % 2];
        SCOPED_TRACE(head + ", round " + std::to_string(round));
        vt::PcConnection pc;
        ASSERT_TRUE(pc.connect());
        ASSERT_TRUE(pc.send(long_request(head)));
        std::string got = pc.read_all();
        EXPECT_EQ(shown(got), shown(nul_padded(response)));
        EXPECT_TRUE(pc.closed() && pc.error() == 0)
            << "error " << pc.error() << ": " << strerror(pc.error());
    }
    ASSERT_TRUE(lcs.wait_connections(10));
    for (const auto &c : lcs.connections())
        EXPECT_EQ(c.total, 127u);
    EXPECT_TRUE(log().wait_for_prefix("close connection: "));
    EXPECT_EQ(adapter.calls("powerup"), 10);
}

// The end of the stream comes right after the response, before vesk waits for the PC to
// close; and once the PC closes, the next one is served at once.
TEST_F(PcCommand, APcWaitingForTheEndOfTheStreamGetsItAtOnce)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving());
    // Its own bound first, as this machine runs it: a PC that never closes is closed by
    // vesk once the drain's bound has passed.
    Clock::duration bound{};
    for (const char *command : {"StartGPSLocation", "EndGPSLocation"}) {
        SCOPED_TRACE(command);
        const bool pc_closes = std::string(command) == "EndGPSLocation";
        const int closes_before = log().count_prefix("close connection: ");
        vt::PcConnection pc;
        ASSERT_TRUE(pc.connect());
        ASSERT_TRUE(pc.send(command));
        std::string got = pc.read_all(5000ms);
        auto ended = Clock::now();
        EXPECT_EQ(shown(got), shown(nul_padded(pc_closes ? kEndOk : kStartOk)));
        EXPECT_TRUE(pc.closed() && pc.error() == 0) << "error " << pc.error();
        // The end came before vesk closed (which it logs): it did not wait for the drain.
        ASSERT_TRUE(log().caught_up());
        EXPECT_EQ(log().count_prefix("close connection: "), closes_before)
            << "the end of the stream waited for the drain";
        if (pc_closes)
            pc.close();
        auto from = Clock::now();
        ASSERT_TRUE(vt::wait_until(
            [&] { return log().count_prefix("close connection: ") > closes_before; }, 5000ms));
        auto took = Clock::now() - from;
        if (!pc_closes) {
            bound = Clock::now() - ended;
            continue;
        }
        // Against the bound measured above, not a fixed figure: a busy core slows both.
        EXPECT_LT(ms(took), ms(bound) / 2) << "vesk waited out its bound after the PC closed";
    }
    expect_exchange("EndGPSLocation", kEndOk);
}

// A PC that keeps sending after its request is read for about a second, then cut off; the
// PC behind it is served meanwhile.
TEST_F(PcCommand, APcThatNeverStopsSendingIsCutAfterAboutASecond)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving());
    vt::PcConnection flooder;
    ASSERT_TRUE(flooder.connect());
    // Before the request: the drain begins after it, however late this thread sees so.
    auto asked = Clock::now();
    ASSERT_TRUE(flooder.send("StartGPSLocation"));
    ASSERT_TRUE(adapter.wait_call("powerup"));
    std::atomic<bool> stop{false};
    std::atomic<int> send_error{0};
    Clock::time_point cut{};
    std::thread sender([&] {
        // Far more a send than vesk drops in one pass, so that its queue is never empty.
        const std::string chunk(256 * 1024, 'y');
        while (!stop) {
            if (::send(flooder.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                send_error = errno;
                cut = Clock::now();
                return;
            }
        }
    });
    vt::PcConnection next;
    ASSERT_TRUE(next.connect());
    ASSERT_TRUE(next.send("EndGPSLocation"));

    std::string got = flooder.read_all(5000ms);
    auto ended = Clock::now();
    EXPECT_EQ(shown(got), shown(nul_padded(kStartOk)));
    EXPECT_TRUE(flooder.closed() && flooder.error() == 0) << "error " << flooder.error();
    EXPECT_EQ(shown(next.read_all(10000ms)), shown(nul_padded(kEndOk)));
    auto next_served = Clock::now();
    vt::wait_until([&] { return send_error != 0; }, 5000ms);
    stop = true;
    sender.join();

    EXPECT_TRUE(send_error == ECONNRESET || send_error == EPIPE)
        << "the PC was never cut off: " << send_error;
    if (send_error != 0) {
        // About 1 s; the upper bound is wide for sanitizers and emulation on busy cores.
        EXPECT_GE(ms(cut - asked), 800);
        EXPECT_LE(ms(cut - ended), 10000);
        // The drain goes on beside the next PC, which it no longer holds up.
        EXPECT_LT(next_served, cut) << "the next PC waited for the drain";
    }
}

// A descriptor of process `pid`, duplicated into this one; -1 on failure.
int duplicate_from(pid_t pid, int fd)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
        return -1;
    int out = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    close(pidfd);
    return out;
}

// Shutting the listening socket down from outside makes every accept fail at once with
// EINVAL: an error that is not about resources, and one that never passes.
TEST_F(PcCommand, AnAcceptFailureThatRepeatsPausesInsteadOfSpinning)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving());
    expect_exchange("StartGPSLocation", kStartOk);
    int listen_fd = -1;
    for (const auto &e : log().entries())
        sscanf(e.text.c_str(), "vesk server socket fd: %d", &listen_fd);
    ASSERT_GE(listen_fd, 0);
    int mine = duplicate_from(vesk().pid(), listen_fd);
    ASSERT_GE(mine, 0) << strerror(errno);
    ASSERT_EQ(shutdown(mine, SHUT_RDWR), 0) << strerror(errno);
    close(mine);

    ASSERT_TRUE(log().wait_for("accept error!"));
    expect_retries_paced("accept error!");
    EXPECT_EQ(level_of("accept error!"), LOG_ERR);

    // The rest of vesk runs on.
    ASSERT_TRUE(vesk().signal(SIGINT));
    int st = vesk().wait_exit(10000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(adapter.wait_call("powerdown"));
}

// ---- Crowds and floods ----

// Lines equal to `text`, plus the counts of the ones held back ("N lines held back:
// FORMAT"), so that a flood's lines are all accounted for.
long accounted(const vt::SyslogSink &sink, const std::string &text, const std::string &format)
{
    const std::string marker = " lines held back: ";
    long n = 0;
    for (const auto &e : sink.entries()) {
        if (e.text == text) {
            ++n;
            continue;
        }
        size_t at = e.text.find(marker);
        if (at != std::string::npos && e.text.substr(at + marker.size()) == format)
            n += std::atol(e.text.c_str());
    }
    return n;
}

// vesk's own count of the lines its log receiver had no room for: the test's receiver
// fell behind, and a count of lines cannot hold.
std::string dropped_by_vesk(const vt::SyslogSink &sink)
{
    long n = 0;
    for (const auto &t : sink.texts())
        if (t.rfind("log, ", 0) == 0 && t.find(" lines dropped, /dev/log was not read") != t.npos)
            n += std::atol(t.c_str() + 5);
    return n ? "; vesk dropped " + std::to_string(n) + " lines the test's log receiver had no room for"
             : "";
}

int held_back_lines(const vt::SyslogSink &sink)
{
    int n = 0;
    for (const auto &t : sink.texts())
        n += t.find(" lines held back: ") != std::string::npos;
    return n;
}

struct CrowdCase {
    vt::CrowdKind kind;
    int size;
};

std::ostream &operator<<(std::ostream &os, const CrowdCase &c)
{
    return os << c.size << " " << vt::crowd_name(c.kind);
}

class PcCommandCrowd : public PcCommand, public ::testing::WithParamInterface<CrowdCase> {
protected:
    // vesk serving, with its bus connections made (the calls' and, answering a
    // notification, the status receiver's, which comes up on a thread of its own): its
    // descriptors are settled.
    void settle()
    {
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(start_serving());
        expect_exchange("EndGPSLocation", kEndOk);
        ASSERT_TRUE(adapter.notify_until_answered(1));
        ASSERT_TRUE(log().wait_for_prefix("close connection: "));
        descriptors = vt::open_descriptors(vesk().pid());
        descriptors_before = vt::descriptor_list(vesk().pid());
        ASSERT_GT(descriptors, 0);
    }
    // Nothing left of the crowd: the kernel holds no connection for vesk, and vesk is
    // back to its descriptors from before.
    bool crowd_gone(vt::Millis timeout)
    {
        return vt::wait_until(
            [&] {
                return vt::pc_port_connections() == 0 &&
                       vt::open_descriptors(vesk().pid()) <= descriptors;
            },
            timeout);
    }
    std::string left_over()
    {
        return std::to_string(vt::pc_port_connections()) + " connections; descriptors before:\n" +
               descriptors_before + "now:\n" + vt::descriptor_list(vesk().pid());
    }
    int descriptors = -1;
    std::string descriptors_before;
};

// A PC that sends at once is answered at once, whatever crowd holds the port open: the
// kernel keeps silent and late connections until their request comes, and the drain of
// a PC that keeps sending goes on beside the next. Each member that sends is answered
// whole. The bound is wide for slow builds and emulation; the bench has the figures.
TEST_P(PcCommandCrowd, APcThatSendsAtOnceIsAnsweredWhileTheCrowdIsOpen)
{
    const CrowdCase c = GetParam();
    settle();
    vt::PcCrowd crowd(c.kind, c.size, "StartGPSLocation");
    ASSERT_TRUE(crowd.open());
    // One of them answered and in its drain, still sending, with the rest behind it.
    if (c.kind == vt::CrowdKind::still_sending) {
        ASSERT_TRUE(crowd.wait_ended(1, 10000ms));
    }
    auto sent = std::chrono::steady_clock::now();
    auto x = vt::pc_request("EndGPSLocation", 20000ms);
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(shown(x.response), shown(nul_padded(kEndOk)));
    EXPECT_LT(took, 5s) << "a silent connection used to cost 30 s";

    if (c.kind != vt::CrowdKind::silent) {
        EXPECT_TRUE(crowd.wait_ended(c.size, 30000ms)) << crowd.ended() << " ended";
        EXPECT_EQ(crowd.got_exactly(nul_padded(kStartOk)), c.size);
        EXPECT_TRUE(adapter.wait_call("powerup", 10000ms, c.size));
    }
    if (c.kind == vt::CrowdKind::still_sending) {
        // Each drain ends about a second on, however fast its PC goes on sending.
        EXPECT_TRUE(vt::wait_until([&] { return crowd.cut() == c.size; }, 30000ms))
            << crowd.cut() << " of " << c.size << " cut off";
    } else if (c.kind == vt::CrowdKind::silent) {
        EXPECT_EQ(crowd.ended(), 0) << "a silent connection was closed at once";
    }
    crowd.close();
    EXPECT_TRUE(crowd_gone(20000ms)) << left_over();
}

INSTANTIATE_TEST_SUITE_P(Crowds, PcCommandCrowd,
                         ::testing::Values(CrowdCase{vt::CrowdKind::silent, 1000},
                                           CrowdCase{vt::CrowdKind::late, 100},
                                           CrowdCase{vt::CrowdKind::still_sending, 20}),
                         [](const ::testing::TestParamInfo<CrowdCase> &p) {
                             return std::string(vt::crowd_name(p.param.kind));
                         });

// A stop and continue (a debugger, SIGSTOP/SIGCONT) while a PC is connected and has not
// sent yet interrupts nothing that counts: the PC's request is served after it.
TEST_F(PcCommand, AStopAndContinueWhileAPcWaitsLosesNoRequest)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving());
    expect_exchange("EndGPSLocation", kEndOk);
    vt::PcConnection pc;
    ASSERT_TRUE(pc.connect());
    ASSERT_TRUE(vt::wait_until([] { return vt::pc_port_connections() >= 1; }));
    pid_t pid = vesk().pid();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(vesk().signal(SIGSTOP));
        ASSERT_TRUE(vt::wait_until([&] { return vt::process_state(pid) == 'T'; }));
        ASSERT_TRUE(vesk().signal(SIGCONT));
        ASSERT_TRUE(vt::wait_until([&] { return vt::process_state(pid) != 'T'; }));
    }
    ASSERT_TRUE(pc.send("StartGPSLocation"));
    EXPECT_EQ(shown(pc.read_all()), shown(nul_padded(kStartOk)));
    EXPECT_EQ(log().count("recv error!"), 0);
}

// Normal use never meets the log limit: 200 requests one after another, half of them
// relayed, log every line of each.
TEST_F(PcCommand, TwoHundredRequestsInARowLogEveryLine)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start("reply ok"));
    ASSERT_TRUE(start_serving());
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(vt::pc_request(i % 2 ? "ping" : "StartGPSLocation").response.size(), 256u);
    ASSERT_TRUE(log().wait_for_prefix("close connection: "));
    ASSERT_TRUE(vt::wait_until([&] { return log().count_prefix("close connection: ") == 200; },
                               10000ms))
        << log().count_prefix("close connection: ");
    EXPECT_EQ(log().count("vesk accept 16"), 200);
    EXPECT_EQ(log().count_prefix("receive cmd: "), 200);
    EXPECT_EQ(log().count_prefix("rsp_msg: "), 200);
    EXPECT_EQ(log().count("enter function socket_local_client"), 100);
    EXPECT_EQ(log().count("connect <" + kLcs + "> success"), 100);
    EXPECT_EQ(log().count("send cmd success! resq = ok"), 100);
    EXPECT_EQ(held_back_lines(log()), 0);
}

// A flood of connections that close at once: each line passes up to a burst of 200 and
// then at about 100 a second, and the count of the rest is logged shortly after.
TEST_F(PcCommand, AConnectionFloodIsHeldBackInTheLogAndCounted)
{
    constexpr int flood = 2000;
    ASSERT_TRUE(start_serving());
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < flood; ++i) {
        vt::PcConnection c;
        ASSERT_TRUE(c.connect());
    }
    auto all_counted = [&] {
        return accounted(log(), "vesk accept 16", "vesk accept %d") == flood &&
               accounted(log(), "recv error!", "recv error!") == flood;
    };
    EXPECT_TRUE(vt::wait_until(all_counted, 30000ms))
        << accounted(log(), "vesk accept 16", "vesk accept %d") << " accepts, "
        << accounted(log(), "recv error!", "recv error!") << " receive errors counted"
        << dropped_by_vesk(log());
    double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const char *line : {"vesk accept 16", "recv error!"}) {
        SCOPED_TRACE(line);
        int logged = log().count(line);
        EXPECT_GE(logged, 200) << "the burst was not let through";
        EXPECT_LE(logged, 200 + 100 * (took_s + 1)) << "over " << took_s << " s";
        EXPECT_LT(logged, flood) << "nothing was held back";
    }
    // Each count line is at the level of the line it counts.
    for (const auto &e : log().entries())
        if (e.text.find(" lines held back: ") != std::string::npos) {
            EXPECT_EQ(e.level, LOG_ERR) << e.text;
        }
    EXPECT_GE(held_back_lines(log()), 2);
}

// Takes about 30 s; the suite name ending in "Slow" gives it the label slow as well.
class PcCommandSlow : public PcCommandCrowd {};

// The kernel hands a silent connection over after about 30 s (TCP_DEFER_ACCEPT): vesk
// closes it with nothing sent and "recv error!", all of a thousand, with their lines
// held back and counted.
TEST_F(PcCommandSlow, SilentConnectionsAreClosedAfterAbout30SecondsWithNothingSent)
{
    constexpr int size = 1000;
    settle();
    vt::PcCrowd crowd(vt::CrowdKind::silent, size, "");
    ASSERT_TRUE(crowd.open());
    auto opened = std::chrono::steady_clock::now();
    expect_exchange("StartGPSLocation", kStartOk);
    ASSERT_TRUE(crowd.wait_ended(1, 60000ms));
    auto first = std::chrono::steady_clock::now() - opened;
    ASSERT_TRUE(crowd.wait_ended(size, 30000ms)) << crowd.ended() << " closed";
    auto last = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(first, 25s);
    EXPECT_LE(last, 45s);
    EXPECT_EQ(crowd.got_exactly(""), size) << "a silent connection got bytes";
    EXPECT_TRUE(vt::wait_until(
        [&] { return accounted(log(), "recv error!", "recv error!") == size; }, 10000ms))
        << accounted(log(), "recv error!", "recv error!") << dropped_by_vesk(log());
    EXPECT_EQ(level_of("recv error!"), LOG_ERR);
    EXPECT_TRUE(crowd_gone(20000ms)) << left_over();
}

// A full SYN queue (a flood of half-open handshakes) makes the kernel answer with SYN
// cookies; a connection made from one reaches accept at once with nothing sent, as the
// deferred accept cannot hold what the kernel never queued. It gets its whole silence
// allowance from its own connect all the same. net.ipv4.tcp_syncookies=2 makes every
// connection of this namespace one, without the flood.
class PcCommandCookies : public PcCommandCrowd {
protected:
    void SetUp() override
    {
        PcCommandCrowd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(cookies.ok());
    }
    // Each test's crowds connect from an address of their own: a SYN that meets one of
    // the server's TIME_WAIT sockets from an earlier connection with the same ports is
    // never answered with a cookie.
    static constexpr const char *sooner_from = "127.0.0.2";
    static constexpr const char *later_from = "127.0.0.3";
    static constexpr const char *silent_from = "127.0.0.4";
    static constexpr const char *crowd_from = "127.0.0.5";
    // Whether the kernel made at least `n` connections from cookies since `before`.
    static bool made_from_cookies(long before, long n)
    {
        return vt::tcp_ext_counter("SyncookiesSent") - before >= n;
    }
    vt::NetSysctl cookies{"net/ipv4/tcp_syncookies", "2"};
};

// Under a user-mode emulator vesk cannot read the retransmissions (vt::
// tcp_info_counts_retransmits) and gives every silent connection the handover's grace, as
// before: there the tests hold vesk to ending every connection and keeping none.
TEST_F(PcCommandCookies, PcsThatSendLateAreAllAnsweredAsWithoutCookies)
{
    constexpr int size = 20;
    const bool tells = vt::tcp_info_counts_retransmits();
    settle();
    long before = vt::tcp_ext_counter("SyncookiesSent");
    ASSERT_GE(before, 0);
    vt::PcCrowd sooner(vt::CrowdKind::late, size, "StartGPSLocation", 1500ms, sooner_from);
    vt::PcCrowd later(vt::CrowdKind::late, size, "EndGPSLocation", 5000ms, later_from);
    ASSERT_TRUE(sooner.open());
    ASSERT_TRUE(later.open());
    EXPECT_TRUE(made_from_cookies(before, 2 * size)) << "the kernel held the handshakes";
    // One that sends at once is answered meanwhile.
    expect_exchange("EndGPSLocation", kEndOk);

    EXPECT_TRUE(sooner.wait_ended(size, 30000ms)) << sooner.ended() << " ended";
    EXPECT_TRUE(later.wait_ended(size, 30000ms)) << later.ended() << " ended";
    if (tells) {
        EXPECT_EQ(sooner.got_exactly(nul_padded(kStartOk)), size) << "sending after 1.5 s";
        EXPECT_EQ(later.got_exactly(nul_padded(kEndOk)), size) << "sending after 5 s";
        EXPECT_EQ(log().count("recv error!"), 0);
    } else {
        std::printf("TCP_INFO holds no retransmission count here (emulated): vesk gave the "
                    "late PCs the handover's grace\n");
    }
    sooner.close();
    later.close();
    EXPECT_TRUE(crowd_gone(20000ms)) << left_over();
}

// Under cookies every silent connection reaches vesk at once, and vesk holds at most 64
// of them: each one more ends the one nearest its deadline, with "recv error!" and
// nothing sent. The rest are held on, and a PC that sends is answered beside them.
TEST_F(PcCommandCookies, AtMost64SilentConnectionsAreHeldAndEachOneMoreEndsAnother)
{
    constexpr int held = 64, more = 6;
    settle();
    const int accepted = log().count("vesk accept 16");
    long before = vt::tcp_ext_counter("SyncookiesSent");
    vt::PcCrowd crowd(vt::CrowdKind::silent, held + more, "", 5000ms, crowd_from);
    ASSERT_TRUE(crowd.open());
    EXPECT_TRUE(made_from_cookies(before, held + more)) << "the kernel held the handshakes";
    ASSERT_TRUE(log().wait_for("vesk accept 16", 20000ms, accepted + held + more));
    if (vt::tcp_info_counts_retransmits()) {
        // The held ones have most of their 30 s still before them.
        EXPECT_TRUE(log().wait_for("recv error!", 10000ms, more));
        ASSERT_TRUE(log().caught_up());
        EXPECT_EQ(log().count("recv error!"), more);
        EXPECT_TRUE(crowd.wait_ended(more, 10000ms)) << crowd.ended() << " ended";
        EXPECT_EQ(crowd.ended(), more);
    } else {
        std::printf("TCP_INFO holds no retransmission count here (emulated): each silent "
                    "connection has the handover's grace\n");
    }
    expect_exchange("EndGPSLocation", kEndOk);
    EXPECT_EQ(crowd.got_exactly(""), crowd.ended()) << "a silent connection got bytes";
    crowd.close();
    EXPECT_TRUE(crowd_gone(20000ms)) << left_over();
}

// Takes about 30 s. The allowance has its end under cookies too: silent connections are
// closed about 30 s after their connect, with nothing sent.
class PcCommandCookiesSlow : public PcCommandCookies {};

TEST_F(PcCommandCookiesSlow, SilentConnectionsAreClosedAbout30SecondsAfterTheirConnect)
{
    constexpr int size = 20;
    settle();
    long before = vt::tcp_ext_counter("SyncookiesSent");
    vt::PcCrowd crowd(vt::CrowdKind::silent, size, "", 5000ms, silent_from);
    ASSERT_TRUE(crowd.open());
    auto opened = std::chrono::steady_clock::now();
    EXPECT_TRUE(made_from_cookies(before, size)) << "the kernel held the handshakes";
    ASSERT_TRUE(crowd.wait_ended(1, 60000ms));
    auto first = std::chrono::steady_clock::now() - opened;
    ASSERT_TRUE(crowd.wait_ended(size, 30000ms)) << crowd.ended() << " closed";
    auto last = std::chrono::steady_clock::now() - opened;
    // Emulated, each gets the handover's grace (see above).
    if (vt::tcp_info_counts_retransmits()) {
        EXPECT_GE(first, 25s) << "closed before its allowance";
    }
    EXPECT_LE(last, 45s);
    EXPECT_EQ(crowd.got_exactly(""), size) << "a silent connection got bytes";
    EXPECT_TRUE(log().wait_for("recv error!", 10000ms, size));
    crowd.close();
    EXPECT_TRUE(crowd_gone(20000ms)) << left_over();
}

} // namespace
