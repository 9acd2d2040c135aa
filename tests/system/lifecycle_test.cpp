#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>

#include <chrono>
#include <string>
#include <vector>

#include "system_fixture.h"

using namespace std::chrono_literals;

namespace {

class Lifecycle : public vt::SystemTest {};

bool exited_zero(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string shutdown_line(int sig)
{
    return "sig_handler received signal " + std::to_string(sig) + ", loop be set false.";
}

TEST_F(Lifecycle, WithAnArgumentExitsAtOnceAndLogsNothing)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk({"--help"}));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(5000ms)));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(log().entries().empty());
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

// SIGTERM is routed to the same shutdown as SIGINT.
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
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(vesk().signal(GetParam()));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    std::this_thread::sleep_for(200ms);

    EXPECT_EQ(adapter.calls("powerdown"), 1);
    EXPECT_EQ(log().count(shutdown_line(GetParam())), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(p.param == SIGINT ? "Sigint" : "Sigterm");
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

TEST_F(Lifecycle, SurvivesABusRestartAndCallsWorkAfterIt)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());
    std::this_thread::sleep_for(300ms);

    adapter.stop();
    bus().stop();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(vesk().running()) << "vesk ended with the bus";
    ASSERT_TRUE(bus().start());
    ASSERT_TRUE(adapter.start());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(vesk().running());

    ASSERT_TRUE(vesk().signal(SIGINT));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_EQ(adapter.calls("powerdown"), 1);
}

} // namespace
