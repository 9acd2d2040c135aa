#include <signal.h>
#include <errno.h>
#include <sys/wait.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gnss_peers.h"
#include "pc_link.h"
#include "proc_stats.h"
#include "system_fixture.h"

using namespace std::chrono_literals;

namespace {

class Lifecycle : public vt::SystemTest {};

using vt::exited_zero;

// The test's own line through /dev/log: once the receiver has it, it has every line sent
// before it, since a datagram socket keeps their order.
bool log_barrier(vt::SyslogSink &sink, int n)
{
    std::string text = "barrier " + std::to_string(n);
    syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
    return sink.wait_for(text, 5000ms, 1, program_invocation_short_name);
}

// The adapter handles its calls and its commands in one loop and prints them in turn:
// once it echoes a command, the calls that reached it before are printed.
bool adapter_barrier(vt::AdapterSim &adapter)
{
    adapter.command("error off");
    return adapter.wait_output("error off");
}

std::string shutdown_line(int sig)
{
    return "sig_handler received signal " + std::to_string(sig) + ", loop be set false.";
}

TEST_F(Lifecycle, WithAnArgumentExitsAtOnceLogsNothingAndPrintsOnlyItsVersion)
{
    const std::string version = vt::package_version();
    ASSERT_FALSE(version.empty());
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> out;
    } cases[] = {
        {{"--version"}, {"vesk " + version}},
        {{"--help"}, {}},
        {{"--version", "x"}, {}},
        {{"x", "--version"}, {}},
        {{"--VERSION"}, {}},
        {{"-v"}, {}},
        {{"version"}, {}},
        {{""}, {}},
    };
    ASSERT_TRUE(adapter.start());
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ASSERT_TRUE(start_vesk(c.args));
        EXPECT_TRUE(exited_zero(vesk().wait_exit(5000ms)));
        ASSERT_TRUE(vesk().wait_stdout_end());
        EXPECT_EQ(vesk().lines(), c.out);
    }
    ASSERT_TRUE(log().caught_up());
    EXPECT_TRUE(log().entries().empty());
    ASSERT_TRUE(adapter_barrier(adapter));
    EXPECT_EQ(adapter.calls("powerdown"), 0);
}

TEST_F(Lifecycle, StartLogsTheBootLinesInOrderAtTheirLevels)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());

    // The workers' lines interleave; the main thread's own lines keep this order.
    const std::vector<std::pair<std::string, int>> expected = {
        {"vesk booting...", LOG_DEBUG},
        {"create pc_request_handler thread ok, tid=", LOG_DEBUG},
        {"create gpsd_report_handler thread ok, tid=", LOG_DEBUG},
        {"dbus_thread established.", LOG_DEBUG},
        {"zelvori-vesk pthread_cond_wait here", LOG_DEBUG},
    };
    auto entries = log().entries();
    size_t at = 0;
    for (const auto &e : entries) {
        if (at < expected.size() && e.text.rfind(expected[at].first, 0) == 0) {
            EXPECT_EQ(e.level, expected[at].second) << e.text;
            EXPECT_EQ(e.facility, LOG_USER) << e.text;
            if (expected[at].first.back() == '=') {
                EXPECT_GT(std::stol(e.text.substr(expected[at].first.size())), 0) << e.text;
            }
            ++at;
        }
    }
    EXPECT_EQ(at, expected.size()) << "missing or out of order: " << expected[at].first;
    EXPECT_EQ(log().count("zelvori-vesk pthread_cond_wait here"), 1);
    EXPECT_TRUE(vesk().running());
}

// SIGTERM, and SIGHUP (a terminal closed under a vesk run by hand), are routed to the same
// shutdown as SIGINT.
class Shutdown : public vt::SystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(Shutdown, PowersDownOnceAndExitsZero)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());
    ASSERT_TRUE(vesk().signal(GetParam()));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));

    // The adapter's output is read on another thread: wait for it, then count.
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_EQ(adapter.calls("powerdown"), 1);
    auto line = log().find(shutdown_line(GetParam()));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, LOG_DEBUG);
    EXPECT_EQ(log().count("vesk exiting..."), 0);
}

TEST_P(Shutdown, TwoSignalsInQuickSuccessionGiveOneShutdown)
{
    ASSERT_TRUE(adapter.start({"--delay-ms", "300"}));
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());
    ASSERT_TRUE(vesk().signal(GetParam()));
    // The second comes while the first's powerdown waits for its late reply.
    ASSERT_TRUE(log().wait_for(shutdown_line(GetParam())));
    ASSERT_TRUE(vesk().signal(GetParam()));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    ASSERT_TRUE(adapter_barrier(adapter));
    ASSERT_TRUE(log().caught_up());

    EXPECT_EQ(adapter.calls("powerdown"), 1);
    EXPECT_EQ(log().count(shutdown_line(GetParam())), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(p.param == SIGINT    ? "Sigint"
                                                : p.param == SIGTERM ? "Sigterm"
                                                                     : "Sighup");
                         });

// Thread creations in vesk: 1 the signal thread, 2 the PC command server, 3 the gpsd
// report thread, 4 the bus status receiver.
struct ThreadFailure {
    int call;
    const char *line;
    int level;
    int exit_status; // -1: vesk runs on
};

TEST_F(Lifecycle, AThreadThatCannotBeCreatedIsReported)
{
    const ThreadFailure cases[] = {
        {2, "create pc_request_handler thread fail", LOG_ERR, 255},
        {3, "create gpsd_report_handler thread fail", LOG_ERR, 255},
        {1, "main can not catch signal", LOG_ERR, -1},
        {4, "dbus_thread established.", LOG_DEBUG, -1},
    };
    ASSERT_TRUE(adapter.start());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(start_vesk({}, {"LD_PRELOAD=" + vt::fail_thread_lib(),
                                    "VESK_TEST_FAIL_THREAD=" + std::to_string(c.call),
                                    "ASAN_OPTIONS=verify_asan_link_order=0"}));
        if (c.exit_status >= 0) {
            int st = vesk().wait_exit(5000ms);
            ASSERT_TRUE(st != -1 && WIFEXITED(st));
            EXPECT_EQ(WEXITSTATUS(st), c.exit_status);
            EXPECT_TRUE(log().wait_for(c.line, 2000ms));
            EXPECT_EQ(log().count("dbus_thread established."), 0);
            if (c.call == 2) {
                EXPECT_EQ(log().count_prefix("create gpsd_report_handler thread"), 0);
            }
        } else {
            EXPECT_TRUE(wait_vesk_parked());
            EXPECT_TRUE(vesk().running());
            vesk().kill_now();
        }
        auto e = log().find(c.line);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->level, c.level);
        log().clear();
    }
}

TEST_F(Lifecycle, WithoutSignalRoutingSigintEndsVeskAtOnce)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk({}, {"LD_PRELOAD=" + vt::fail_thread_lib(), "VESK_TEST_FAIL_THREAD=1",
                                "ASAN_OPTIONS=verify_asan_link_order=0"}));
    ASSERT_TRUE(wait_vesk_parked());
    ASSERT_TRUE(vesk().signal(SIGINT));
    int st = vesk().wait_exit(5000ms);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
    EXPECT_EQ(adapter.calls("powerdown"), 0);
}

TEST_F(Lifecycle, ExitWaitsForALateAdapterReply)
{
    ASSERT_TRUE(adapter.start({"--delay-ms", "2000"}));
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(vesk().signal(SIGINT));
    ASSERT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1900ms);
}

TEST_F(Lifecycle, ExitsZeroWhenTheAdapterFails)
{
    ASSERT_TRUE(adapter.start({"--error"}));
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());
    ASSERT_TRUE(vesk().signal(SIGINT));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_EQ(adapter.calls("powerdown"), 1);
}

// First with the bus but no adapter on it, then with no bus at all.
TEST_F(Lifecycle, ExitsPromptlyWhenTheAdapterOrTheBusIsAbsent)
{
    for (const char *absent : {"adapter", "bus"}) {
        SCOPED_TRACE(absent);
        if (std::string(absent) == "bus")
            bus().stop();
        ASSERT_TRUE(start_vesk());
        ASSERT_TRUE(wait_vesk_parked());
        log().clear();
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(vesk().signal(SIGINT));
        EXPECT_TRUE(exited_zero(vesk().wait_exit(5000ms)));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2000ms);
    }
}

// Failed calls are logged once a second at most, but the shutdown's own powerdown failure
// always is, even right after another failure.
TEST_F(Lifecycle, TheShutdownsPowerdownFailureIsLoggedRightAfterAnother)
{
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    vt::PcExchange ex = vt::pc_request("StartGPSLocation");
    ASSERT_TRUE(ex.closed);
    ASSERT_TRUE(log().wait_for_prefix("report_call_failure, powerup: "));
    ASSERT_TRUE(vesk().signal(SIGTERM));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));
    EXPECT_TRUE(log().wait_for_prefix("report_call_failure, powerdown: "));
}

// A stop and continue makes a receive with a time-out fail with EINTR (signal(7)): the
// receive from gpsd is made again, on the same connection, and the next fix is written.
TEST_F(Lifecycle, AStopAndContinueDuringTheGpsdReceiveKeepsTheConnection)
{
    vt::ScriptedGpsd peer;
    ASSERT_TRUE(peer.listen());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(peer.wait_connections(1, 10000ms));
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, connect ok, assume gpsd watch nmea"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(vesk().signal(SIGSTOP));
        ASSERT_TRUE(vt::wait_until([&] { return vt::process_state(vesk().pid()) == 'T'; }));
        ASSERT_TRUE(vesk().signal(SIGCONT));
        ASSERT_TRUE(vt::wait_until([&] { return vt::process_state(vesk().pid()) != 'T'; }));
    }
    ASSERT_TRUE(peer.send(
        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"));
    ASSERT_TRUE(vesk().wait_line_count(1, 10000ms));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_FALSE(peer.closed_by_peer(0));
}

long ms_since(std::chrono::steady_clock::time_point t)
{
    return (long)std::chrono::duration_cast<vt::Millis>(std::chrono::steady_clock::now() - t)
        .count();
}

// The main thread's lines up to its park, in their order: each marks a later moment of the
// start than the one before it.
const char *const kStartLines[] = {
    "vesk booting...",
    "create pc_request_handler thread ok, tid=",
    "create gpsd_report_handler thread ok, tid=",
    "dbus_thread established.",
    "zelvori-vesk pthread_cond_wait here",
};

class SignalStorm : public vt::SystemTest {
protected:
    static constexpr int kReplyDelayMs = 50;

    // When one run's signal goes: at a random moment after the start, or once the log
    // has a given line of the start (main has begun), plus a few random microseconds.
    struct Moment {
        std::chrono::microseconds delay{0};
        const char *after_line = nullptr;
    };

    // One run: vesk started, `sig` at `when`. The first faulty run ends the test, as later
    // counts would only repeat it. Returns, for a run that reached main, the microseconds
    // from its start to its first line; otherwise -1.
    long run_once(int run, int sig, const Moment &when)
    {
        SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(sig) +
                     (when.after_line ? std::string(" after \"") + when.after_line + "\" +"
                                      : std::string(" after")) +
                     " " + std::to_string(when.delay.count()) + " us");
        log().clear();
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(start_vesk());
        if (when.after_line) {
            EXPECT_TRUE(log().wait_for_prefix(when.after_line, 20000ms));
        }
        if (HasFailure())
            return -1;
        // The moment under test itself, drawn for this run: no event stands for it.
        std::this_thread::sleep_for(when.delay);
        // Taken before the signal: this thread may be held up between the two.
        auto sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(vesk().signal(sig)) << "vesk ended before the signal";
        int st = vesk().wait_exit(20000ms);
        long took_ms = ms_since(sent);
        EXPECT_NE(st, -1) << "vesk did not end";
        EXPECT_TRUE(log_barrier(log(), run));
        if (HasFailure())
            return -1;
        if (WIFSIGNALED(st)) {
            ++before_main;
            EXPECT_EQ(WTERMSIG(st), sig);
            EXPECT_EQ(log().count_prefix(""), 0) << "killed after main had begun";
            EXPECT_EQ(when.after_line, nullptr) << "killed after its own start line";
        } else {
            ++powered_down;
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
            EXPECT_TRUE(adapter.wait_call("powerdown", 20000ms, powered_down));
            EXPECT_GE(took_ms, kReplyDelayMs) << "ended before the adapter replied";
            EXPECT_EQ(log().count(shutdown_line(sig)), 1);
            EXPECT_EQ(log().count("vesk booting..."), 1);
        }
        EXPECT_EQ(adapter.calls("powerdown"), powered_down);
        auto first = log().find("vesk booting...");
        if (HasFailure() || !first)
            return -1;
        return (long)std::chrono::duration_cast<std::chrono::microseconds>(first->received -
                                                                            started)
            .count();
    }

    int powered_down = 0, before_main = 0;
};

// A signal at any moment of the start. Every third run signals once one of main's start
// lines has come, so main has begun for certain: it must power down. The others signal at
// a random moment, over the whole start or close to where main began, drawn from how long
// the run before took to its first line (so a machine that slows down or speeds up moves
// the moments with it). From main's first instruction on the signal waits for the signal
// thread, so each run ends with one powerdown call, after the adapter's reply, and status
// 0. Only a signal that comes while the dynamic loader still runs, before main, can end
// vesk by its default action, and then nothing was logged.
TEST_F(SignalStorm, ASignalAtAnyMomentOfTheStartGivesOnePowerdownAndExitZero)
{
    constexpr int kRuns = 90;
    ASSERT_TRUE(adapter.start({"--delay-ms", std::to_string(kReplyDelayMs)}));
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> any_line(0, std::size(kStartLines) - 1);
    std::uniform_int_distribution<long> a_little(0, 2000);
    long main_us = -1; // the latest run's start to its first line
    int anchored = 0;
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
        Moment when;
        if (run % 3 == 0 || main_us < 0) {
            when.after_line = kStartLines[any_line(rng)];
            when.delay = std::chrono::microseconds(a_little(rng));
            ++anchored;
        } else if (run % 3 == 1) {
            // Anywhere in the first 30 ms, or up to just past main where the start takes
            // longer than that (emulation, a sanitizer, a loaded machine).
            long window = std::max(30000L, main_us + main_us / 10);
            when.delay = std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, window)(rng));
        } else {
            // Close to main: the first line comes a little after main's first instruction.
            std::uniform_int_distribution<long> near_main(main_us - main_us / 5,
                                                          main_us + main_us / 20);
            when.delay = std::chrono::microseconds(near_main(rng));
        }
        long us = run_once(run, run % 2 ? SIGTERM : SIGINT, when);
        if (us >= 0)
            main_us = us;
    }
    std::printf("%d of %d runs powered down (%d signalled after a start line), %d signalled "
                "before main; the last start took %ld us to its first line\n",
                powered_down, kRuns, anchored, before_main, main_us);
}

} // namespace
