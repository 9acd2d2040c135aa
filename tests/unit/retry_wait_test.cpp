// The waits between attempts while a peer or the PC port is not to be had: they double
// from 1 s, and stop growing at 30 s, so that a peer back after a long absence is found
// within half a minute.
#include <gtest/gtest.h>

#include "SocketHandler.h"
#include "pc_request.h"

namespace {

TEST(RetryWaits, DoubleFromOneSecondAndStopAtThirty)
{
    struct Case {
        const char *name;
        int (*next)(int);
    };
    const Case cases[] = {{"gpsd", gpsd_next_wait_s}, {"port 7878", bind_next_wait_s}};
    // Long enough to show the waits stay at their cap.
    const int schedule[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i + 1 < std::size(schedule); ++i)
            EXPECT_EQ(c.next(schedule[i]), schedule[i + 1]) << "after " << schedule[i] << " s";
    }
}

} // namespace
