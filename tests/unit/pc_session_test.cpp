#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pc_session.h"

namespace {

// From the file's bytes to what a start does: only the exact text vesk writes for
// StartGPSLocation powers the receiver up.
TEST(PcSession, OnlyTheExactKeptStartIsResumed)
{
    struct Case {
        std::string bytes;
        KeptPower kept;
    };
    const Case cases[] = {
        {"StartGPSLocation\n", KEPT_START},
        {"EndGPSLocation\n", KEPT_END},
        {"", KEPT_NOTHING},
        {"StartGPSLocation", KEPT_NOTHING},
        {"StartGPSLocation\r\n", KEPT_NOTHING},
        {"startgpslocation\n", KEPT_NOTHING},
        {" StartGPSLocation\n", KEPT_NOTHING},
        {"StartGPSLocation\nEndGPSLocation\n", KEPT_NOTHING},
        {std::string("StartGPSLocation\n\0", 18), KEPT_NOTHING},
        {"StartGPSLocation\n" + std::string(15, 'x'), KEPT_NOTHING},
        {"EndGPSLocatio\n", KEPT_NOTHING},
        {"GPSLocation\n", KEPT_NOTHING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        KeptPower kept = kept_power_from(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(resume_powers_up(kept), c.kept == KEPT_START);
    }
    // What is written reads back as itself.
    for (KeptPower k : {KEPT_START, KEPT_END})
        EXPECT_EQ(kept_power_from(kept_power_text(k), std::strlen(kept_power_text(k))), k);
}

TEST(PcSession, AWriteComesOnlyWhenTheCommandChangesWhatIsKept)
{
    struct Case {
        KeptPower kept, sent;
        bool write;
    };
    const Case cases[] = {
        {KEPT_NOTHING, KEPT_START, true}, {KEPT_NOTHING, KEPT_END, true},
        {KEPT_START, KEPT_START, false},  {KEPT_START, KEPT_END, true},
        {KEPT_END, KEPT_END, false},      {KEPT_END, KEPT_START, true},
        // A relayed command is no power command: nothing to keep.
        {KEPT_START, KEPT_NOTHING, false}, {KEPT_NOTHING, KEPT_NOTHING, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "kept " << c.kept << ", sent " << c.sent);
        EXPECT_EQ(keep_needs_write(c.kept, c.sent), c.write);
    }
}

} // namespace
