// vesk's calls to the adapter when the bus misbehaves: stopped (it accepts connections but
// never answers) or answering every call with an error. The bus killed and started again
// is BusRestart's (ni_responder_test.cpp).
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pc_link.h"
#include "system_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kStartOk = vt::nul_padded("cmd:StartGPSLocation,status:ok\n");
const std::string kStartError = vt::nul_padded("cmd:StartGPSLocation,status:error\n");
const std::string kEndOk = vt::nul_padded("cmd:EndGPSLocation,status:ok\n");
const char kFailurePrefix[] = "report_call_failure, ";

bool exited_zero(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number in "...; N failures not logged since the last report".
unsigned suppressed_in(const std::string &line)
{
    size_t semi = line.rfind("; ");
    return semi == std::string::npos ? 0u : (unsigned)std::stoul(line.substr(semi + 2));
}

class BusLink : public vt::SystemTest {
protected:
    // The adapter (with `args`) and vesk, its PC port open.
    void start_all(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(adapter.start(args));
        ASSERT_TRUE(start_vesk());
        ASSERT_TRUE(wait_vesk_parked());
        ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    }


    std::vector<vt::LogEntry> failure_lines()
    {
        std::vector<vt::LogEntry> out;
        for (const auto &e : log().entries())
            if (e.text.rfind(kFailurePrefix, 0) == 0)
                out.push_back(e);
        return out;
    }
};

using BusLinkSlow = BusLink;

// Whether a fresh or an open connection meets the stopped bus, and the error name each
// gives, is the bus library's (nembra_link_test.cpp); here vesk's side of it: the PC gets
// its error reply within the bound, the failure is logged with the library's error, the
// shutdown ends in time, and what was written reaches the adapter once the bus goes on.
TEST_F(BusLinkSlow, OnAStoppedBusAPowerCommandFailsInTimeAndSigintStillEndsVesk)
{
    start_all();
    // A call opens vesk's connection before the bus stops.
    ASSERT_EQ(vt::pc_request("StartGPSLocation").response, kStartOk);
    ASSERT_TRUE(adapter.wait_call("powerup"));
    vt::StoppedBus stopped(bus());
    ASSERT_TRUE(stopped.ok);

    auto asked = Clock::now();
    vt::PcExchange ex = vt::pc_request("StartGPSLocation", 15000ms);
    auto answered = Clock::now() - asked;
    EXPECT_EQ(ex.response, kStartError);
    EXPECT_LE(answered, 11000ms);
    EXPECT_GE(answered, 9000ms) << "gave up before its time";

    auto signalled = Clock::now();
    ASSERT_TRUE(vesk().signal(SIGINT));
    EXPECT_TRUE(exited_zero(vesk().wait_exit(15000ms)));
    EXPECT_LE(Clock::now() - signalled, 11000ms);

    // One attempt each, both reported with the time-out's error name.
    ASSERT_TRUE(log().wait_for_prefix(std::string(kFailurePrefix) + "powerdown: "));
    EXPECT_EQ(log().count_prefix(std::string(kFailurePrefix) + "powerup: "), 1);
    EXPECT_EQ(log().count_prefix(std::string(kFailurePrefix) + "powerdown: "), 1);
    for (const auto &e : failure_lines()) {
        EXPECT_EQ(e.level, LOG_ERR);
        EXPECT_NE(e.text.find("org.freedesktop.DBus.Error.NoReply, "), std::string::npos)
            << e.text;
    }
    // What the open connection had written reaches the adapter once the bus goes on: the
    // late powerup and the one powerdown.
    ASSERT_TRUE(bus().signal(SIGCONT));
    ASSERT_TRUE(adapter.wait_call("powerup", 5000ms, 2));
    ASSERT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_EQ(adapter.calls("powerdown"), 1);
}

TEST_F(BusLink, AFailedCallIsLoggedAtMostOnceASecondWithTheNumberHeldBack)
{
    start_all({"--error"});
    constexpr int kBurst = 30;
    auto began = Clock::now();
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(vt::pc_request("StartGPSLocation").response, kStartError) << i;
    auto burst = Clock::now() - began;
    // Once the interval has passed, one more failure is let through with the count of
    // those held: fail until the next line comes.
    ASSERT_TRUE(log().caught_up());
    const size_t after_burst = failure_lines().size();
    unsigned failures = kBurst;
    ASSERT_TRUE(vt::wait_until(
        [&] {
            ++failures;
            EXPECT_EQ(vt::pc_request("StartGPSLocation").response, kStartError);
            return log().caught_up() && failure_lines().size() > after_burst;
        },
        10000ms));
    auto elapsed = Clock::now() - began;
    unsigned total = 0;
    for (const auto &e : failure_lines())
        total += 1 + suppressed_in(e.text);
    EXPECT_EQ(total, failures) << "the lines do not account for every failure";

    auto lines = failure_lines();
    const std::string text = std::string(kFailurePrefix) +
                             "powerup: com.zelvori.GnssAdapter.Error.Failed, simulated failure; ";
    EXPECT_EQ(lines.front().text, text + "0 failures not logged since the last report");
    EXPECT_LE(lines.size(), 2u + (size_t)std::chrono::duration_cast<std::chrono::seconds>(
                                     burst).count());
    EXPECT_LE(lines.size(), 1u + (size_t)std::chrono::duration_cast<std::chrono::seconds>(
                                     elapsed).count());
    for (const auto &e : lines) {
        EXPECT_EQ(e.level, LOG_ERR);
        EXPECT_EQ(e.text.rfind(text, 0), 0u) << e.text;
    }
    EXPECT_GT(suppressed_in(lines.back().text), 0u);
    EXPECT_TRUE(adapter.wait_call("powerup", 5000ms, (int)failures));
}

} // namespace
