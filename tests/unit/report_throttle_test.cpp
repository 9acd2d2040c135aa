// The throttle on failure reports: one a second, with the count of those held back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gps_init.h"

namespace {

// One call to admit(): the time passed in, whether it must let the report through, and the count
// it must then hand back.
struct Step {
    long long at_ms;
    bool admitted;
    unsigned suppressed; // when admitted
};

struct ThrottleCase {
    const char *what;
    std::vector<Step> steps;
};

// In the third case, 1800 is let through with one held. Then 2700 and 2799 are only 900 and 999 ms
// later and are held, while 2800 is exactly 1000 ms later and passes with a count of 2. Counting
// from the held report at 900 would have refused 1800.
TEST(ReportThrottle, AdmitsOneReportPerIntervalAndCountsTheRest)
{
    const ThrottleCase cases[] = {
        {"the first report goes through at any time", {{-5000, true, 0}}},
        {"a burst gives one line, the next after the interval counts the burst",
         {{0, true, 0}, {1, false, 0}, {500, false, 0}, {999, false, 0}, {1000, true, 3}}},
        {"the interval runs from the last report let through, not the last held",
         {{0, true, 0}, {900, false, 0}, {1800, true, 1}, {2700, false, 0}, {2799, false, 0},
          {2800, true, 2}}},
        {"reports far apart are all let through with nothing held",
         {{0, true, 0}, {5000, true, 0}, {60000, true, 0}}},
        {"the count starts again after each report",
         {{0, true, 0}, {10, false, 0}, {1000, true, 1}, {3000, true, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new throttle for each case, so that neither the last admitted time nor the count
        // carries over.
        ReportThrottle throttle;
        for (const auto &s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.at_ms) + " ms");
            // A marker no case expects: a held report must leave the output untouched, and an
            // admitted one must write it even when the count is 0.
            unsigned suppressed = 12345;
            EXPECT_EQ(throttle.admit(s.at_ms, &suppressed), s.admitted);
            EXPECT_EQ(suppressed, s.admitted ? s.suppressed : 12345u);
        }
    }
}

} // namespace
