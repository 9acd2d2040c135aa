#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gnss_peers.h"
#include "nmea_expect.h"
#include "notify_socket.h"
#include "pc_link.h"
#include "peers.h"
#include "proc_stats.h"
#include "system_fixture.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

namespace {

// vesk as a Type=notify service: NOTIFY_SOCKET names the manager's socket.
class Readiness : public vt::SystemTest {
protected:
    bool start_notifying_vesk()
    {
        return manager.ok() && adapter.start() &&
               start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()});
    }

    // Whether a notification from `from` on equals `text` (or, with `part`, is a STATUS=
    // line holding it), reading more as they come; every one read is kept in `seen`.
    // The parts send in any order beside main's READY=1, so earlier ones count too.
    bool wait_notice(const std::string &text, vt::Millis timeout = 10000ms, bool part = false,
                     size_t from = 0)
    {
        auto matches = [&](const std::string &n) {
            return part ? n.rfind("STATUS=", 0) == 0 && n.find(text) != std::string::npos
                        : n == text;
        };
        for (size_t i = from; i < seen.size(); ++i)
            if (matches(seen[i]))
                return true;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<vt::Millis>(end - std::chrono::steady_clock::now());
            std::string n = manager.next(std::max(left, 1ms));
            if (n.empty())
                continue;
            seen.push_back(n);
            if (matches(n))
                return true;
        }
        return false;
    }
    bool wait_status(const std::string &part, vt::Millis timeout = 10000ms, size_t from = 0)
    {
        return wait_notice(part, timeout, true, from);
    }
    // Reads what is left until vesk has exited and its last datagram is in.
    void read_to_the_end()
    {
        for (std::string n = manager.next(500ms); !n.empty(); n = manager.next(500ms))
            seen.push_back(n);
    }
    // Everything that came after STOPPING=1, which must have come.
    std::vector<std::string> after_stopping() const
    {
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == "STOPPING=1")
                return std::vector<std::string>(seen.begin() + (long)i + 1, seen.end());
        ADD_FAILURE() << "no STOPPING=1 in " << ::testing::PrintToString(seen);
        return {};
    }
    bool exited_zero(vt::Millis timeout = 15000ms)
    {
        int st = vesk().wait_exit(timeout);
        return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    int seen_count(const std::string &text) const
    {
        int n = 0;
        for (const auto &s : seen)
            n += s == text;
        return n;
    }

    vt::NotifySocket manager{"system"};
    std::vector<std::string> seen;
};

TEST_F(Readiness, ReadyComesOnceTheThreadsRunAndStoppingWhenShutdownBegins)
{
    ASSERT_TRUE(start_notifying_vesk());
    ASSERT_TRUE(wait_notice("READY=1"));
    EXPECT_TRUE(log().wait_for("vesk start accept"));
    vt::PcConnection pc;
    EXPECT_TRUE(pc.connect());
    pc.close();
    EXPECT_TRUE(log().wait_for("dbus_thread established."));

    ASSERT_TRUE(vesk().signal(SIGINT));
    EXPECT_TRUE(wait_notice("STOPPING=1", 5000ms));
    int st = vesk().wait_exit(10000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The adapter's output is read on another thread: wait for it, then count.
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_EQ(adapter.calls("powerdown"), 1);
    while (!manager.next(300ms).empty()) {
    }
    EXPECT_EQ(seen_count("READY=1"), 1);
    EXPECT_EQ(seen_count("STOPPING=1"), 1);
}

// A taken port delays neither the start nor anything else: READY=1 comes, the status
// line says the port is retried, and gpsd's link shows as it comes and goes.
TEST_F(Readiness, StatusShowsThePortAndGpsdAsTheyChange)
{
    // Closed with the test, also one that fails half-way: the next test of the process
    // needs the port.
    UniqueFd holder(vt::hold_pc_port());
    ASSERT_TRUE(holder.valid());
    ASSERT_TRUE(start_notifying_vesk());
    EXPECT_TRUE(wait_notice("READY=1")) << "the start waited for the port";
    EXPECT_TRUE(wait_status("port 7878 busy, retrying"));
    EXPECT_TRUE(wait_status("gpsd waiting"));

    vt::ScriptedGpsd gpsd;
    ASSERT_TRUE(gpsd.listen());
    size_t before_gpsd = seen.size();
    EXPECT_TRUE(wait_status("gpsd linked", 40000ms, before_gpsd))
        << ::testing::PrintToString(seen);
    holder.reset();
    // The bind is tried again after 1, 2, 4 ... s.
    EXPECT_TRUE(wait_status("port 7878 listening", 40000ms));
    EXPECT_TRUE(log().wait_for("vesk start accept"));
    auto x = vt::pc_request("EndGPSLocation");
    EXPECT_EQ(x.response, vt::nul_padded("cmd:EndGPSLocation,status:ok\n"));
    ASSERT_TRUE(gpsd.wait_connections(1));
    size_t before_close = seen.size();
    gpsd.close_latest();
    EXPECT_TRUE(wait_status("gpsd waiting", 10000ms, before_close))
        << ::testing::PrintToString(seen);

    EXPECT_EQ(seen_count("READY=1"), 1);
    for (const auto &s : seen)
        EXPECT_TRUE(s == "READY=1" || s.rfind("STATUS=", 0) == 0) << s;
    // Each line differs from the one before: sent only on a change.
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_NE(seen[i], seen[i - 1]);
}

// How the stop went is the last thing the manager hears, and `systemctl status` keeps it
// after the process has gone: the stopping line while the powerdown call runs, then its
// outcome, never a part of the running daemon's line after STOPPING=1.
struct StopCase {
    const char *name;
    bool adapter;                   // the adapter is on the bus
    std::vector<std::string> args;  // its options
    const char *last;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class StopStatus : public Readiness, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopStatus, TheLastLineSaysHowThePowerdownWent)
{
    const StopCase &c = GetParam();
    ASSERT_TRUE(manager.ok());
    if (c.adapter) {
        ASSERT_TRUE(adapter.start(c.args));
    }
    ASSERT_TRUE(start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()}));
    ASSERT_TRUE(wait_notice("READY=1"));
    ASSERT_TRUE(wait_status("port 7878 listening"));
    ASSERT_TRUE(vesk().signal(SIGINT));
    EXPECT_TRUE(exited_zero());
    if (c.adapter) {
        EXPECT_TRUE(adapter.wait_call("powerdown"));
        EXPECT_EQ(adapter.calls("powerdown"), 1);
    }
    read_to_the_end();
    EXPECT_EQ(after_stopping(),
              (std::vector<std::string>{"STATUS=stopping, powering receiver down",
                                        std::string("STATUS=") + c.last}));
    EXPECT_EQ(manager.last_sender(), vesk().pid()) << "the manager cannot tell who sent it";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StopStatus,
    ::testing::Values(StopCase{"PoweredDown", true, {}, "stopping, receiver powered down"},
                      StopCase{"AdapterFails", true, {"--error"}, "stopping, powerdown failed"},
                      StopCase{"NoAdapter", false, {}, "stopping, powerdown failed"}),
    [](const ::testing::TestParamInfo<StopCase> &p) { return std::string(p.param.name); });

// While the powerdown call waits on a stopped bus (up to its 10 s), gpsd goes away: the
// gpsd part changes under the shutdown, and the manager hears nothing of it. The gpsd
// thread sets the part and then ends, since the run flag is down: its end is the event.
// The shutdown waits out the call's 10 s: a test of the slow label.
using ReadinessSlow = Readiness;

TEST_F(ReadinessSlow, ALinkLostDuringTheShutdownSendsNothingAfterTheStoppingLine)
{
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(adapter.start());
    vt::ScriptedGpsd gpsd;
    ASSERT_TRUE(gpsd.listen());
    ASSERT_TRUE(start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()}));
    ASSERT_TRUE(wait_status("gpsd linked"));
    ASSERT_TRUE(wait_status("bus linked"));
    ASSERT_TRUE(wait_vesk_parked());
    // main's park says nothing of the PC thread's listen.
    ASSERT_TRUE(wait_status("port 7878 listening"));
    // The calls' bus connection made now, so that the powerdown starts no connect of its
    // own (a thread) on the stopped bus.
    ASSERT_EQ(vt::pc_request("EndGPSLocation").response,
              vt::nul_padded("cmd:EndGPSLocation,status:ok\n"));
    const pid_t pid = vesk().pid();
    const int threads = vt::thread_count(pid);
    ASSERT_GT(threads, 1);
    {
        vt::StoppedBus stopped(bus());
        ASSERT_TRUE(stopped.ok);
        ASSERT_TRUE(vesk().signal(SIGINT));
        ASSERT_TRUE(wait_notice("STOPPING=1", 10000ms));
        gpsd.close_latest();
        ASSERT_TRUE(vt::wait_until([&] { return vt::thread_count(pid) < threads; }, 8000ms))
            << "the gpsd thread did not end";
        EXPECT_TRUE(exited_zero(30000ms));
    }
    read_to_the_end();
    EXPECT_EQ(after_stopping(),
              (std::vector<std::string>{"STATUS=stopping, powering receiver down",
                                        "STATUS=stopping, powerdown failed"}));
}

std::string fix_sentence(int i)
{
    char s[128];
    std::snprintf(s, sizeof s,
                  "$GPRMC,123519,A,48%02d.000,N,011%02d.000,E,0.1,0.0,230394,,,A*00\r\n", i, i);
    return s;
}

// A manager that has stopped reading, its queue full, holds nothing up: every fix is
// written, PCs are answered, the shutdown powers down and exits. Once it reads again the
// next change brings the whole line.
TEST_F(Readiness, AManagerThatStopsReadingHoldsNothingUp)
{
    constexpr int fixes = 20;
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()}));
    ASSERT_TRUE(wait_notice("READY=1"));
    ASSERT_TRUE(manager.fill());

    // gpsd comes after the stall, so that its link's change is sent into the full queue.
    vt::ScriptedGpsd gpsd;
    ASSERT_TRUE(gpsd.listen());
    ASSERT_TRUE(gpsd.wait_connections(1, 40000ms));
    for (int i = 0; i < fixes; ++i)
        ASSERT_TRUE(gpsd.send(fix_sentence(i)));
    EXPECT_TRUE(vt::wait_until([&] { return vesk().lines().size() >= (size_t)fixes; }, 10000ms))
        << vesk().lines().size() << " of " << fixes << " fixes echoed";
    EXPECT_TRUE(vt::wait_until(
        [&] { return vt::recording_lines(workdir() + "/test.txt").size() == (size_t)fixes; },
        10000ms))
        << vt::recording_lines(workdir() + "/test.txt").size() << " of " << fixes
        << " fixes written";
    auto x = vt::pc_request("StartGPSLocation", 10000ms);
    EXPECT_EQ(x.response, vt::nul_padded("cmd:StartGPSLocation,status:ok\n"));

    // Room again: gpsd's loss is told with every part set during the stall.
    EXPECT_GT(manager.drain(), 0);
    gpsd.close_latest();
    std::string line = manager.next_status(10000ms);
    for (const char *part : {"port 7878 listening", "gpsd waiting", "positions written"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " missing from " << line;

    ASSERT_TRUE(manager.fill());
    ASSERT_TRUE(vesk().signal(SIGINT));
    EXPECT_TRUE(adapter.wait_call("powerdown", 15000ms));
    EXPECT_TRUE(exited_zero());
}

} // namespace
