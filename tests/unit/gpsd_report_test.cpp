// The gpsd client's classifier of received chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SocketHandler.h"

namespace {

// Feeds chunks to process_gpsd_report() and checks both its return value and the three global
// 256-byte buffers it fills. A chunk that begins with "location=" gives 1, one with "svstatus="
// gives 2, other text gives 0 and goes to last_nmea_buf whole, and a null pointer gives -1. The
// buffers outlive each call, so the table test zeroes them before every case, while the second
// test depends on what its earlier calls left there. Reads are bounded by the buffer size, so a
// missing terminator can't run past the end.
std::string slot(const char (&buf)[256])
{
    return std::string(buf, strnlen(buf, sizeof buf));
}

// A buffer without any NUL fails too: n is then 256, the loop does not run and the last comparison
// is false.
bool zero_after_text(const char (&buf)[256])
{
    size_t n = strnlen(buf, sizeof buf);
    for (size_t i = n; i < sizeof buf; ++i)
        if (buf[i] != '\0')
            return false;
    return n < sizeof buf;
}

TEST(ProcessGpsdReport, ClassifiesByTheChunksBeginningAndFillsOneSlot)
{
    // 307 bytes, more than a slot holds: 255 are kept and the last byte stays NUL. After
    // "location=" the limit applies to the value, not to the whole chunk.
    const std::string long_nmea = "$GPGSV," + std::string(300, '7');
    const struct {
        std::string chunk;
        int code;
        std::string location, svstatus, last_nmea;
    } cases[] = {
        {"location=abc", 1, "abc", "", ""},
        {"svstatus=", 2, "", "", ""},
        {"svstatus=3,4,5", 2, "", "3,4,5", ""},
        {"LOCATION=abc", 0, "", "", "LOCATION=abc"},
        {"location", 0, "", "", "location"},
        {" location=abc", 0, "", "", " location=abc"},
        {"$GPRMC,123519,A*6A\r\n", 0, "", "", "$GPRMC,123519,A*6A\r\n"},
        {"", 0, "", "", ""},
        {long_nmea, 0, "", "", long_nmea.substr(0, 255)},
        {"location=" + long_nmea, 1, long_nmea.substr(0, 255), "", ""},
        {"location=a=b", 1, "a=b", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chunk);
        // With all three cleared, text stored in the wrong slot shows up as a mismatch.
        std::memset(location_buf, 0, sizeof location_buf);
        std::memset(svstatus_buf, 0, sizeof svstatus_buf);
        std::memset(last_nmea_buf, 0, sizeof last_nmea_buf);
        EXPECT_EQ(process_gpsd_report(c.chunk.c_str()), c.code);
        EXPECT_EQ(slot(location_buf), c.location);
        EXPECT_EQ(slot(svstatus_buf), c.svstatus);
        EXPECT_EQ(slot(last_nmea_buf), c.last_nmea);
        EXPECT_TRUE(zero_after_text(location_buf));
        EXPECT_TRUE(zero_after_text(svstatus_buf));
        EXPECT_TRUE(zero_after_text(last_nmea_buf));
    }
}

TEST(ProcessGpsdReport, OverwritesTheWholeSlotAndLeavesTheOthers)
{
    // The long value comes first so that "ab" has something to cover: if only "ab" and one NUL
    // were written, the x bytes from index 3 on would remain.
    process_gpsd_report(("location=" + std::string(250, 'x')).c_str());
    process_gpsd_report("svstatus=kept");
    process_gpsd_report(std::string(255, 'n').c_str());
    EXPECT_EQ(process_gpsd_report("location=ab"), 1);
    EXPECT_EQ(slot(location_buf), "ab");
    EXPECT_TRUE(zero_after_text(location_buf));
    EXPECT_EQ(slot(svstatus_buf), "kept");
    EXPECT_EQ(slot(last_nmea_buf), std::string(255, 'n'));

    // A null chunk must not touch the slots, unlike an empty one, which counts as other text.
    EXPECT_EQ(process_gpsd_report(nullptr), -1);
    EXPECT_EQ(slot(location_buf), "ab");
    EXPECT_EQ(slot(last_nmea_buf), std::string(255, 'n'));
}

} // namespace
