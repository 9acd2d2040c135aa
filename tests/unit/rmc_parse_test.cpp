// Position extraction from gpsd's text: which sentences give a position line, and what
// the debug line and the position line say.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <string>
#include <vector>

#include "nmea_expect.h"
#include "position_log_fixture.h"
#include "syslog_capture.h"

void parse(const char *nmeaInfo);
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

const ParseCase parse_cases[] = {
    {"classic sentence", classic, {classic_debug}, {classic_suffix}},
    {"south and west",
     "$GPRMC,123519,A,4807.038,S,01131.000,W,022.4,084.4,230394,003.1,W*6A\r\n",
     {"latitude = -48.117300, longitude = -11.516667"},
     {": latitude = -48.1173, longitude = -11.5167"}},
    {"empty chunk", "", {}, {}},
    {"no GPRMC at all", "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n", {}, {}},
    {"other talkers and types",
     "$GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*74\r\n"
     "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
     "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n",
     {},
     {}},
    {"V then A in one chunk",
     "$GPRMC,123518,V,,,,,,,230394,,,N*53\r\n" + classic,
     {classic_debug},
     {classic_suffix}},
    {"V with stale coordinates",
     "$GPRMC,123518,V,4807.038,N,01131.000,E,,,230394,,,N*53\r\n", {}, {}},
    {"A with empty coordinate fields", "$GPRMC,123519,A,,,,,022.4,084.4,230394,,,A*00\r\n", {}, {}},
    {"A with an empty latitude only",
     "$GPRMC,123519,A,,N,01131.000,E,022.4,084.4,230394,,,A*00\r\n", {}, {}},
    {"9 fields passed over, next one used",
     "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4*00\r\n" + classic,
     {classic_debug},
     {classic_suffix}},
    {"exactly 10 fields",
     "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394*00\r\n",
     {classic_debug},
     {classic_suffix}},
    {"two sentences in chunk order",
     classic + "$GPRMC,123520,A,2712.6404,S,15303.1201,E,0.00,0.00,080407,,,A*00\r\n",
     {classic_debug, "latitude = -27.210673, longitude = 153.052002"},
     {classic_suffix, ": latitude = -27.2107, longitude = 153.052"}},
    {"second sentence's empty latitude borrows nothing",
     classic + "$GPRMC,123520,A,,,01131.000,E,0.00,0.00,080407,,,A*00\r\n",
     {classic_debug},
     {classic_suffix}},
    {"latitude of 2 characters is too short",
     "$GPRMC,123519,A,48,N,01131.000,E,022.4,084.4,230394,,*00\r\n", {}, {}},
    {"latitude of 3 characters is converted",
     "$GPRMC,123519,A,480,N,01131.000,E,022.4,084.4,230394,,*00\r\n",
     {"latitude = 48.000000, longitude = 11.516667"},
     {": latitude = 48, longitude = 11.5167"}},
    {"longitude of 3 characters is too short",
     "$GPRMC,123519,A,4807.038,N,011,E,022.4,084.4,230394,,*00\r\n", {}, {}},
    {"longitude of 4 characters is converted",
     "$GPRMC,123519,A,4807.038,N,0113,E,022.4,084.4,230394,,*00\r\n",
     {"latitude = 48.117300, longitude = 11.050000"},
     {": latitude = 48.1173, longitude = 11.05"}},
    {"southern zero is negative zero",
     "$GPRMC,123519,A,0000.000,S,00000.000,E,022.4,084.4,230394,,*00\r\n",
     {"latitude = -0.000000, longitude = 0.000000"},
     {": latitude = -0, longitude = 0"}},
    {"chunk starting just after a '$'",
     classic.substr(1),
     {classic_debug},
     {classic_suffix}},
    {"chunk starting inside the talker name", classic.substr(3), {}, {}},
    {"chunk ending inside a sentence",
     classic + "$GPRMC,123520,A,4807.0",
     {classic_debug},
     {classic_suffix}},
    {"minutes that are no number",
     "$GPRMC,123519,A,48ab.cd,N,01131.000,E,022.4,084.4,230394,,*00\r\n" + classic,
     {classic_debug},
     {classic_suffix}},
    {"degrees that are no number",
     "$GPRMC,123519,A,4807.038,N,x1131.000,E,022.4,084.4,230394,,*00\r\n" + classic,
     {classic_debug},
     {classic_suffix}},
    {"minutes out of a double's range",
     "$GPRMC,123519,A,481e999,N,01131.000,E,022.4,084.4,230394,,*00\r\n"
     "$GPRMC,123519,A,4807.038,N,0111e-999,E,022.4,084.4,230394,,*00\r\n" + classic,
     {classic_debug},
     {classic_suffix}},
    {"not-a-number degrees", "$GPRMC,123519,A,4807.038,N,nan31.000,E,022.4,084.4,230394,,*00\r\n",
     {}, {}},
    {"a blank or trailing text in a coordinate is no coordinate",
     "$GPRMC,123519,A, 807.038,N,01131.000,E,022.4,084.4,230394,,*00\r\n"
     "$GPRMC,123519,A,4807.038xyz,N,01131.000,E,022.4,084.4,230394,,*00\r\n" + classic,
     {classic_debug},
     {classic_suffix}},
    {"coordinates that are no place on Earth",
     "$GPRMC,123519,A,4899.999,N,01131.000,E,022.4,084.4,230394,,*00\r\n"
     "$GPRMC,123519,A,-0807.038,N,01131.000,E,022.4,084.4,230394,,*00\r\n"
     "$GPRMC,123519,A,9958.800,N,01131.000,E,022.4,084.4,230394,,*00\r\n"
     "$GPRMC,123519,A,4807.038,N,18158.800,E,022.4,084.4,230394,,*00\r\n"
     "$GPRMC,123519,A,9000.000,S,18000.000,W,022.4,084.4,230394,,*00\r\n",
     {"latitude = -90.000000, longitude = -180.000000"},
     {": latitude = -90, longitude = -180"}},
    {"a sentence cut short by its line end takes no field of the next line",
     "$GPRMC,1,A,4807.038\r\n,N,01131.000,E,0,0,0,0\r\n", {}, {}},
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

// The form for NUL-terminated text reads up to the terminator.
using ParseOfText = PositionLogTest;

TEST_F(ParseOfText, EndsAtItsTerminator)
{
    const std::string text = classic + "\0"s + classic;
    parse(text.c_str());
    Lines written = log_lines();
    ASSERT_EQ(written.size(), 1u) << log_text();
    EXPECT_TRUE(vt::is_position_line(written[0], classic_suffix)) << written[0];
}

} // namespace
