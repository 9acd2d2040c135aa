// A limited log line in-process, with syslog captured: what it writes, the count of what
// it held back, and the flush that says that count once a flood has paused, from a
// thread of its own. Each test has lines of its own (static, as the daemon's are) and
// waits for their counts before it ends, so it leaves nothing due for the next test.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "limited_line.h"
#include "process.h"
#include "syslog_capture.h"

using namespace std::chrono_literals;

namespace {

const std::string kHeldBack = " lines held back: ";

// What the capture holds of one format: its lines written (those starting with `text`)
// and its count lines ("N lines held back: FORMAT").
struct Tally {
    std::vector<vt::Captured> written;
    std::vector<vt::Captured> counts;
    unsigned long held_back = 0;

    unsigned long accounted() const { return written.size() + held_back; }
};

Tally tally(const std::string &text, const std::string &format)
{
    Tally t;
    for (const auto &c : vt::captured_syslog()) {
        if (c.text.rfind(text, 0) == 0) {
            t.written.push_back(c);
            continue;
        }
        size_t at = c.text.find(kHeldBack);
        if (at != std::string::npos && c.text.substr(at + kHeldBack.size()) == format) {
            t.counts.push_back(c);
            t.held_back += std::strtoul(c.text.c_str(), nullptr, 10);
        }
    }
    return t;
}

// A flood through one line, then nothing: the burst passes, and with no further call the
// flush says the rest in one line at the flood's level. Twice, since the second flood
// finds the flush waiting with nothing due, and it must wake for it.
TEST(LimitedLine, AFloodIsCountedAfterItWithoutAnotherLine)
{
    static LimitedLine flood_line{10, 3};
    constexpr int kFlood = 50;
    const std::string format = "limited line test: flood %d";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("flood " + std::to_string(round));
        vt::clear_syslog();
        for (int i = 0; i < kFlood; ++i)
            flood_line.log(LOG_WARNING, "limited line test: flood %d", i);
        EXPECT_TRUE(vt::wait_until(
            [&] { return tally("limited line test: flood ", format).accounted() == kFlood; },
            10000ms))
            << tally("limited line test: flood ", format).accounted() << " of " << kFlood;
        Tally t = tally("limited line test: flood ", format);
        // Some held back, so the count had to come: no line came after the flood.
        EXPECT_LT(t.written.size(), (size_t)kFlood) << "nothing was held back";
        EXPECT_FALSE(t.counts.empty());
        for (const auto &c : t.written)
            EXPECT_EQ(c.priority, LOG_USER | LOG_WARNING) << c.text;
        for (const auto &c : t.counts)
            EXPECT_EQ(c.priority, LOG_USER | LOG_WARNING) << c.text;
    }
}

// A waived line is written whatever the limit says, says the count of the lines held back
// before it, and no count comes when none was held back. The interval is a minute, so
// that the flush's own count is never due within the test: what it shows is the waived
// lines' doing.
TEST(LimitedLine, AWaivedLineIsWrittenWithTheCountBeforeIt)
{
    static LimitedLine waived_line{60000, 1};
    vt::clear_syslog();
    waived_line.log(LineLimit::WAIVED, LOG_ERR, "limited line test: waived %d", 1);
    waived_line.log(LOG_ERR, "limited line test: waived %d", 2);
    waived_line.log(LOG_ERR, "limited line test: waived %d", 3);
    waived_line.log(LineLimit::WAIVED, LOG_ERR, "limited line test: waived %d", 4);
    waived_line.log(LineLimit::WAIVED, LOG_ERR, "limited line test: waived %d", 5);
    std::vector<std::string> texts;
    for (const auto &c : vt::captured_syslog())
        if (c.text.find("limited line test: waived") != std::string::npos) {
            texts.push_back(c.text);
            EXPECT_EQ(c.priority, LOG_USER | LOG_ERR) << c.text;
        }
    const std::vector<std::string> want = {
        "limited line test: waived 1",
        "2 lines held back: limited line test: waived %d",
        "limited line test: waived 4",
        "limited line test: waived 5",
    };
    EXPECT_EQ(texts, want);
}

// Threads logging through one line at once lose no line and no count.
TEST(LimitedLine, LinesFromManyThreadsAreAllAccounted)
{
    static LimitedLine shared_line{10, 20};
    constexpr int kThreads = 4, kLines = 500;
    const std::string format = "limited line test: thread %d line %d";
    vt::clear_syslog();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                shared_line.log(LOG_INFO, "limited line test: thread %d line %d", t, i);
        });
    for (auto &t : threads)
        t.join();
    auto accounted = [&] { return tally("limited line test: thread ", format).accounted(); };
    EXPECT_TRUE(vt::wait_until([&] { return accounted() == kThreads * kLines; }, 10000ms))
        << accounted() << " of " << kThreads * kLines;
    EXPECT_FALSE(tally("limited line test: thread ", format).counts.empty());
}

} // namespace
