// The gpsd client's classifier and its joining of received pieces into whole lines.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SocketHandler.h"
#include "nmea_expect.h"
#include "position_log_fixture.h"

void parse(const char *nmeaInfo);

namespace {

std::string slot(const char (&buf)[256])
{
    return std::string(buf, strnlen(buf, sizeof buf));
}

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
    process_gpsd_report(("location=" + std::string(250, 'x')).c_str());
    process_gpsd_report("svstatus=kept");
    process_gpsd_report(std::string(255, 'n').c_str());
    EXPECT_EQ(process_gpsd_report("location=ab"), 1);
    EXPECT_EQ(slot(location_buf), "ab");
    EXPECT_TRUE(zero_after_text(location_buf));
    EXPECT_EQ(slot(svstatus_buf), "kept");
    EXPECT_EQ(slot(last_nmea_buf), std::string(255, 'n'));

    EXPECT_EQ(process_gpsd_report(nullptr), -1);
    EXPECT_EQ(slot(location_buf), "ab");
    EXPECT_EQ(slot(last_nmea_buf), std::string(255, 'n'));
}

// A stretch of gpsd's output for a watch of the NMEA stream: its JSON replies and the
// receiver's sentences, with two valid fixes among them.
const std::string kStream =
    "{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3,"
    "\"proto_minor\":14}\r\n"
    "{\"class\":\"WATCH\",\"enable\":true,\"json\":false,\"nmea\":true}\r\n"
    "$GPGGA,095258.809,2712.6404,S,15303.1201,E,0,00,00.0,4.0,M,42.2,M,,*74\r\n"
    "$GPRMC,095257.809,V,2712.6404,S,15303.1201,E,0.00,0.00,080407,,,A*64\r\n"
    "$GPRMC,095311.809,A,2712.6373,S,15303.1193,E,0.31,190.37,080407,,,A*7C\r\n"
    "{\"class\":\"TOFF\",\"device\":\"/dev/gnsspty0\",\"real_sec\":1175946791, "
    "\"real_nsec\":809000000}\r\n"
    "$GPGSA,A,3,05,12,24,30,,,,,,,,,2.3,1.3,1.9*3F\r\n"
    "$GPRMC,095312.809,A,2712.6367,S,15303.1190,E,0.52,189.77,080407,,,A*7F\r\n";

std::vector<std::string> feed(GpsdStream &stream, const std::string &text,
                              const std::vector<size_t> &cuts)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t to : cuts) {
        out.push_back(stream.take_lines(text.data() + from, to - from));
        from = to;
    }
    out.push_back(stream.take_lines(text.data() + from, text.size() - from));
    return out;
}

void expect_whole_lines(const std::vector<std::string> &out, const std::string &text)
{
    std::string joined;
    for (const auto &lines : out) {
        EXPECT_TRUE(lines.empty() || lines.back() == '\n') << lines;
        joined += lines;
    }
    EXPECT_EQ(joined, text);
}

TEST(GpsdStream, GivesEveryLineWholeOnceWhereverTheStreamIsCut)
{
    for (size_t cut = 0; cut <= kStream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        GpsdStream stream;
        expect_whole_lines(feed(stream, kStream, {cut}), kStream);
    }
    std::mt19937 rng(2947);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            at += 1 + rng() % 40;
            if (at >= kStream.size())
                break;
            cuts.push_back(at);
        }
        SCOPED_TRACE("round " + std::to_string(round));
        GpsdStream stream;
        expect_whole_lines(feed(stream, kStream, cuts), kStream);
    }
}

TEST(GpsdStream, DropsALineLongerThanItsLimitUpToItsEnd)
{
    const std::string runaway(3 * GpsdStream::tail_limit, 'x');
    const std::string text = runaway + "\r\n" + "$GPGSA,A,3*3F\r\n";
    GpsdStream stream;
    std::vector<size_t> cuts;
    for (size_t at = 511; at < text.size(); at += 511)
        cuts.push_back(at);
    auto out = feed(stream, text, cuts);
    std::string joined;
    for (const auto &l : out)
        joined += l;
    EXPECT_EQ(joined, "$GPGSA,A,3*3F\r\n");

    // A tail just within the limit is kept.
    GpsdStream fits;
    std::string line(GpsdStream::tail_limit, 'y');
    EXPECT_EQ(fits.take_lines(line.data(), line.size()), "");
    EXPECT_EQ(fits.take_lines("\n", 1), line + "\n");
}

using StreamToPositions = PositionLogTest;

// What the gpsd thread does with each receive: join, then parse the whole lines.
TEST_F(StreamToPositions, EachValidFixGivesOneLineWhereverTheStreamIsCut)
{
    const auto expected = vt::valid_rmc_positions(vt::recording_lines_of(kStream));
    ASSERT_EQ(expected.size(), 2u);
    size_t cuts = 0;
    for (size_t cut = 0; cut <= kStream.size(); cut += 3, ++cuts) {
        GpsdStream stream;
        for (const auto &lines : feed(stream, kStream, {cut}))
            if (!lines.empty())
                parse(lines.c_str());
    }
    auto written = log_lines();
    ASSERT_EQ(written.size(), cuts * expected.size());
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_TRUE(vt::is_position_line(written[i],
                                         vt::position_suffix(expected[i % expected.size()])))
            << "line " << i << ": " << written[i];
}

} // namespace
