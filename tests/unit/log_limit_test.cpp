// The limit on repeated log lines: a token bucket (a burst, then one an interval), each
// line written with the count held back before it, or the count on its own once the
// flood has paused.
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
    LogLimit limit(1000, 1);
    unsigned long lines = 0, counted = 0;
    // 10,000 lines over 1.5 s, one every 150 us.
    for (long i = 0; i < 10000; ++i) {
        unsigned long held_back = 0;
        if (limit.admit(i * 150 / 1000, &held_back)) {
            ++lines;
            counted += 1 + held_back;
        }
    }
    EXPECT_EQ(lines, 2u);
    unsigned long held_back = 0;
    ASSERT_TRUE(limit.admit(1500 + 1000, &held_back));
    EXPECT_EQ(counted + 1 + held_back, 10001u);
}

// The PC port's limit: a burst of 200, then 100 a second. A flood of 20,000 lines in 2 s
// writes 200 + 200; its count is due on its own an interval after the last line held
// back, and says every one.
TEST(LogLimit, TheBurstAndRateOfThePcPortHoldAFloodAndLoseNoCount)
{
    LogLimit limit(10, 200);
    unsigned long lines = 0, counted = 0;
    for (long i = 0; i < 20000; ++i) {
        unsigned long held_back = 0;
        if (limit.admit(i / 10, &held_back)) {
            ++lines;
            counted += 1 + held_back;
        }
    }
    EXPECT_GE(lines, 399u);
    EXPECT_LE(lines, 401u);
    long due = limit.count_due_ms();
    EXPECT_GE(due, 1999 + 10) << "the count waits for the flood to pause an interval";
    EXPECT_LE(due, 2010) << "and for no more than that";
    EXPECT_EQ(limit.take_count(due - 1), 0u);
    EXPECT_EQ(counted + limit.take_count(due), 20000u);
    EXPECT_EQ(limit.count_due_ms(), -1);
}

// What each step does: a limited line (admit), a line written whatever the limit says
// (force), the flush taking the count (take_count), and when that count is due.
enum class Op { ADMIT, FORCE, TAKE, DUE };

struct Step {
    long at_ms;
    Op op;
    // ADMIT: the count given with the line written, or -1 for a line held back; FORCE,
    // TAKE: the count given; DUE: count_due_ms() (at_ms unused).
    long want;
};

struct CountCase {
    const char *what;
    long interval_ms;
    long burst;
    std::vector<Step> steps;
};

TEST(LogLimit, TheCountComesOnceWithALineOrOnItsOwnAfterThePause)
{
    const CountCase cases[] = {
        {"nothing held back: no count is due, none is taken",
         1000, 1,
         {{0, Op::DUE, -1}, {0, Op::ADMIT, 0}, {0, Op::DUE, -1}, {5000, Op::TAKE, 0},
          {5000, Op::ADMIT, 0}}},
        {"the count is due an interval after the last line held back",
         1000, 1,
         {{0, Op::ADMIT, 0}, {100, Op::ADMIT, -1}, {200, Op::ADMIT, -1}, {0, Op::DUE, 1200},
          {1199, Op::TAKE, 0}, {1200, Op::TAKE, 2}, {0, Op::DUE, -1}, {5000, Op::TAKE, 0}}},
        {"the count takes a token like a line",
         1000, 1,
         {{0, Op::ADMIT, 0}, {10, Op::ADMIT, -1}, {1010, Op::TAKE, 1}, {1500, Op::ADMIT, -1},
          {2010, Op::ADMIT, 1}}},
        {"while lines keep coming the count waits, and the line that passes carries it",
         1000, 1,
         {{0, Op::ADMIT, 0}, {400, Op::ADMIT, -1}, {800, Op::ADMIT, -1}, {0, Op::DUE, 1800},
          {1000, Op::ADMIT, 2}, {0, Op::DUE, -1}}},
        {"a burst: the count waits for a free token as well as for the pause",
         10, 3,
         {{0, Op::ADMIT, 0}, {0, Op::ADMIT, 0}, {0, Op::ADMIT, 0}, {1, Op::ADMIT, -1},
          {2, Op::ADMIT, -1}, {0, Op::DUE, 12}, {12, Op::TAKE, 2}, {12, Op::ADMIT, -1},
          {0, Op::DUE, 22}}},
        {"a forced line gives the count held back, and nothing is due after it",
         1000, 1,
         {{0, Op::ADMIT, 0}, {100, Op::ADMIT, -1}, {200, Op::FORCE, 1}, {0, Op::DUE, -1},
          {300, Op::FORCE, 0}}},
        {"a forced line takes a token, ahead of its time when none is free",
         1000, 1,
         {{0, Op::ADMIT, 0}, {1, Op::FORCE, 0}, {1500, Op::ADMIT, -1}, {0, Op::DUE, 2500},
          {2000, Op::ADMIT, 1}}},
        {"a forced first line leaves the next a whole interval behind it",
         1000, 1,
         {{0, Op::FORCE, 0}, {999, Op::ADMIT, -1}, {1000, Op::ADMIT, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogLimit limit(c.interval_ms, c.burst);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at_ms) + " ms");
            unsigned long held_back = 12345;
            switch (s.op) {
            case Op::ADMIT:
                if (s.want < 0) {
                    EXPECT_FALSE(limit.admit(s.at_ms, &held_back));
                    EXPECT_EQ(held_back, 12345u) << "a line held back gives no count";
                } else {
                    EXPECT_TRUE(limit.admit(s.at_ms, &held_back));
                    EXPECT_EQ(held_back, (unsigned long)s.want);
                }
                break;
            case Op::FORCE:
                EXPECT_EQ(limit.force(s.at_ms), (unsigned long)s.want);
                break;
            case Op::TAKE:
                EXPECT_EQ(limit.take_count(s.at_ms), (unsigned long)s.want);
                break;
            case Op::DUE:
                EXPECT_EQ(limit.count_due_ms(), s.want);
                break;
            }
        }
    }
}

} // namespace
