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

using vt::exited_zero;

// The N of "N lines held back: " and the failure line's format; 0 for any other line.
unsigned held_back_in(const std::string &line)
{
    const std::string tail = " lines held back: report_call_failure, %s: %s, %s";
    size_t at = line.find(tail);
    if (at == std::string::npos || at + tail.size() != line.size())
        return 0;
    return (unsigned)std::stoul(line.substr(0, at));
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
    constexpr unsigned kBurst = 30;
    auto began = Clock::now();
    for (unsigned i = 0; i < kBurst; ++i)
        ASSERT_EQ(vt::pc_request("StartGPSLocation").response, kStartError) << i;
    auto burst = Clock::now() - began;
    // No failure follows the burst: the count of those held back comes on its own.
    auto accounted = [&] {
        unsigned n = 0;
        for (const auto &e : log().entries())
            n += e.text.rfind(kFailurePrefix, 0) == 0 ? 1 : held_back_in(e.text);
        return n;
    };
    EXPECT_TRUE(vt::wait_until([&] { return accounted() == kBurst; }, 10000ms))
        << accounted() << " of " << kBurst << " failures accounted for";
    auto elapsed = Clock::now() - began;

    auto lines = failure_lines();
    const std::string text = std::string(kFailurePrefix) +
                             "powerup: com.zelvori.GnssAdapter.Error.Failed, simulated failure";
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 2u + (size_t)std::chrono::duration_cast<std::chrono::seconds>(
                                     burst).count());
    for (const auto &e : lines) {
        EXPECT_EQ(e.level, LOG_ERR);
        EXPECT_EQ(e.text, text) << "a failure line carries nothing but the failure";
    }
    size_t counts = 0;
    for (const auto &e : log().entries())
        if (held_back_in(e.text) > 0) {
            ++counts;
            EXPECT_EQ(e.level, LOG_ERR) << e.text;
        }
    EXPECT_GT(counts, 0u) << "nothing was held back";
    EXPECT_LE(lines.size() + counts,
              2u * (1u + (size_t)std::chrono::duration_cast<std::chrono::seconds>(elapsed)
                             .count()))
        << "each second's token gives a failure line and the count before it at most";
    EXPECT_TRUE(adapter.wait_call("powerup", 5000ms, (int)kBurst));
}

} // namespace
