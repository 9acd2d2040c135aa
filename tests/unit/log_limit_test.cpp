// The limit on repeated log lines: at most one a second, each with the count held back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_limit.h"

namespace {

struct Due {
    long at_ms;
    bool written;
    unsigned long held_back; // when written
};

struct LimitCase {
    const char *what;
    long start_ms;
    std::vector<Due> lines;
};

TEST(LogLimit, WritesOneLineAnIntervalWithTheCountHeldBack)
{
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogLimit limit(1000);
        for (const auto &d : c.lines) {
            SCOPED_TRACE("at " + std::to_string(d.at_ms) + " ms");
            unsigned long held_back = 12345;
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

} // namespace
