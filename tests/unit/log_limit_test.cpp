// The limit on repeated log lines: a token bucket (a burst, then one an interval), each
// line written with the count held back before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_limit.h"

namespace {

// One step of a scripted case: a call at a given time and what it must answer. Times are plain
// numbers handed to the limiter, so no test sleeps.
struct Due {
    long at_ms;
    bool written;
    unsigned long held_back; // when written
};

// The steps of a case run in order against one limiter. The defaults allow one line a second with
// no burst, and a row overrides them by listing the last two values.
struct LimitCase {
    const char *what;
    long start_ms;
    std::vector<Due> lines;
    long interval_ms = 1000;
    long burst = 1;
};

TEST(LogLimit, WritesOneLineAnIntervalWithTheCountHeldBack)
{
    // Refill keeps the part of an interval already elapsed. In the 10 ms, burst 3 row that starts
    // at 1000, the line at 1015 takes the token due at 1010, and the next comes at 1020, not 1025.
    const LimitCase cases[] = {
        {"the first line is written at once", 0, {{0, true, 0}}},
        {"a burst: the first, then one a second with the rest counted",
         5000,
         {{5000, true, 0},
          {5000, false, 0},
          {5001, false, 0},
          {5999, false, 0},
          {6000, true, 3},
          {6000, false, 0},
          {7500, true, 1}}},
        {"lines a second or more apart are all written, none held back",
         100,
         {{100, true, 0}, {1100, true, 0}, {60000, true, 0}}},
        {"the interval runs from the last line written, not the last held back",
         0,
         {{0, true, 0}, {900, false, 0}, {1000, true, 1}, {1900, false, 0}, {1999, false, 0},
          {2000, true, 2}}},
        {"a clock that starts below zero", -3000,
         {{-3000, true, 0}, {-2500, false, 0}, {-2000, true, 1}}},
        // A burst of 3, then one each 10 ms.
        {"the burst passes at once, the next line waits for a token",
         0,
         {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, false, 0}, {9, false, 0},
          {10, true, 2}, {10, false, 0}, {20, true, 1}},
         10,
         3},
        {"tokens come back one an interval while lines keep coming",
         1000,
         {{1000, true, 0}, {1000, true, 0}, {1000, true, 0}, {1015, true, 0},
          {1015, false, 0}, {1020, true, 1}, {1029, false, 0}},
         10,
         3},
        {"a quiet spell refills the bucket to its burst, never beyond",
         0,
         {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, false, 0}, {100000, true, 1},
          {100000, true, 0}, {100000, true, 0}, {100000, false, 0}},
         10,
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogLimit limit(c.interval_ms, c.burst);
        for (const auto &d : c.lines) {
            SCOPED_TRACE("at " + std::to_string(d.at_ms) + " ms");
            // A marker value: a refused line must leave the output untouched.
            unsigned long held_back = 12345;
            // Stops at the first wrong answer, since later steps depend on the tokens and count it
            // leaves.
            ASSERT_EQ(limit.admit(d.at_ms, &held_back), d.written);
            EXPECT_EQ(held_back, d.written ? d.held_back : 12345ul);
        }
    }
}

TEST(LogLimit, ATenThousandLineFloodGivesOneLineASecondAndLosesNoCount)
{
    LogLimit limit(1000);
    unsigned long lines = 0, counted = 0;
    // 10,000 lines over 1.5 s, one every 150 us.
    for (long i = 0; i < 10000; ++i) {
        unsigned long held_back = 0;
        // Whole milliseconds: i = 6667 is the first to give 1000, so it is written with 6666 held
        // back.
        if (limit.admit(i * 150 / 1000, &held_back)) {
            ++lines;
            counted += 1 + held_back;
        }
    }
    EXPECT_EQ(lines, 2u);
    unsigned long held_back = 0;
    ASSERT_TRUE(limit.admit(1500 + 1000, &held_back));
    // The two written lines account for 1 + 6667 = 6668, the last 3332 were held back, and this
    // line adds itself: 10001.
    EXPECT_EQ(counted + 1 + held_back, 10001u);
}

// The PC port's limit: a burst of 200, then 100 a second. A flood of 20,000 lines in 2 s
// writes 200 + 200, and the next line written counts every one held back.
TEST(LogLimit, TheBurstAndRateOfThePcPortHoldAFloodAndLoseNoCount)
{
    LogLimit limit(10, 200);
    unsigned long lines = 0, counted = 0;
    for (long i = 0; i < 20000; ++i) {
        unsigned long held_back = 0;
        // Ten lines share each millisecond, from 0 to 1999.
        if (limit.admit(i / 10, &held_back)) {
            ++lines;
            counted += 1 + held_back;
        }
    }
    // The burst of 200 plus the tokens due at 10, 20, up to 1990 makes 399; the range leaves room
    // at the edges.
    EXPECT_GE(lines, 399u);
    EXPECT_LE(lines, 401u);
    // Lines refused since the last written one are still pending here.
    EXPECT_EQ(limit.held_back(), 20000 - counted);
    long at = limit.next_ms(2000);
    EXPECT_GT(at, 1999);
    EXPECT_LE(at, 2010) << "the next token is at most one interval away";
    unsigned long held_back = 0;
    // The time next_ms gives must itself be enough for admission, not just close to it.
    ASSERT_TRUE(limit.admit(at, &held_back));
    EXPECT_EQ(counted + 1 + held_back, 20001u);
}

} // namespace
