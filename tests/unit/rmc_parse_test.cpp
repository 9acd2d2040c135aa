// parse(), the plumbing between the scanner and the position log: what the debug line and
// the position line say for each fix it finds, and no file without one.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <string>
#include <vector>

#include "nmea_expect.h"
#include "position_log_fixture.h"
#include "syslog_capture.h"

void parse(const char *nmeaInfo, size_t len);

using namespace std::string_literals;

namespace {

using Lines = std::vector<std::string>;

const std::string classic =
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
const std::string classic_debug = "latitude = 48.117300, longitude = 11.516667";
const std::string classic_suffix = ": latitude = 48.1173, longitude = 11.5167";

struct ParseCase {
    const char *name;
    std::string chunk;
    Lines debug;    // the "latitude = %lf, longitude = %lf" lines, in order
    Lines suffixes; // the position lines after their time stamp, in order
};

// Which sentences hold a fix is the scanner's (nmea_test.cpp); these show what parse does
// with its findings: a debug line and a position line each, in order, and no file at all
// without a fix.
const ParseCase parse_cases[] = {
    {"classic sentence", classic, {classic_debug}, {classic_suffix}},
    {"empty chunk", "", {}, {}},
    {"no fix in the chunk", "$GPRMC,123518,V,4807.038,N,01131.000,E,,,230394,,,N*53\r\n", {},
     {}},
    {"two sentences in chunk order",
     classic + "$GPRMC,123520,A,2712.6404,S,15303.1201,W,0.00,0.00,080407,,,A*00\r\n",
     {classic_debug, "latitude = -27.210673, longitude = -153.052002"},
     {classic_suffix, ": latitude = -27.2107, longitude = -153.052"}},
    {"southern zero is negative zero",
     "$GPRMC,123519,A,0000.000,S,00000.000,E,022.4,084.4,230394,,*00\r\n",
     {"latitude = -0.000000, longitude = 0.000000"},
     {": latitude = -0, longitude = 0"}},
    // The length given, not a terminator, ends the chunk.
    {"a NUL byte spoils its line only",
     classic + "$GPRMC,123519,A,4807.038,N,01131.000,E,0\0,0,230394,,*00\r\n"s +
         "$GPGSV,2,1,08\0\r\n"s + classic,
     {classic_debug, classic_debug},
     {classic_suffix, classic_suffix}},
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class Parse : public PositionLogTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Parse, GivesOneDebugLineAndOnePositionLinePerValidFix)
{
    const ParseCase &c = GetParam();
    parse(c.chunk.data(), c.chunk.size());

    Lines debug;
    for (const auto &e : vt::captured_syslog()) {
        EXPECT_EQ(e.priority, LOG_USER | LOG_DEBUG) << e.text;
        debug.push_back(e.text);
    }
    EXPECT_EQ(debug, c.debug);

    Lines written = log_lines();
    ASSERT_EQ(written.size(), c.suffixes.size()) << log_text();
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_TRUE(vt::is_position_line(written[i], c.suffixes[i]))
            << "line " << i << ": " << written[i];
    EXPECT_EQ(stdout_lines(), written);
    if (c.suffixes.empty()) {
        EXPECT_FALSE(log_exists());
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, Parse, ::testing::ValuesIn(parse_cases),
                         [](const ::testing::TestParamInfo<ParseCase> &p) {
                             std::string n;
                             for (const char *s = p.param.name; *s; ++s)
                                 n += std::isalnum((unsigned char)*s) ? *s : '_';
                             return n;
                         });

} // namespace
