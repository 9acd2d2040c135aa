// parse(), the plumbing between the scanner and the position log: what the debug line and
// the position line say for each fix it finds, no file without one, and the log's state
// told to the service manager.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "nmea_expect.h"
#include "notify_socket.h"
#include "position_log_fixture.h"
#include "service_notify.h"
#include "syslog_capture.h"

size_t parse(const char *nmeaInfo, size_t len, PositionLog &log, ServiceStatus &status);

using namespace std::chrono_literals;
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

// The test's own position log and status.
class ParseTest : public PositionLogTest {
protected:
    ServiceStatus status;
};

class Parse : public ParseTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Parse, GivesOneDebugLineAndOnePositionLinePerValidFix)
{
    const ParseCase &c = GetParam();
    EXPECT_EQ(parse(c.chunk.data(), c.chunk.size(), positions, status), c.suffixes.size());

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

// The position log keeps no status of its own: parse tells the manager after each fix
// whether its append worked, and the line changes only with that.
using ParseStatus = ParseTest;

TEST_F(ParseStatus, TellsTheManagerWhetherTheAppendsWork)
{
    vt::NotifySocket manager("parse");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
    const std::string no_fix = "$GPRMC,123518,V,4807.038,N,01131.000,E,,,230394,,,N*53\r\n";
    const struct {
        const char *name;
        std::string chunk;
        bool log_is_a_directory;
        const char *sent; // "": nothing
    } steps[] = {
        {"no fix yet", no_fix, false, ""},
        {"two fixes written", classic + classic, false, "STATUS=positions written"},
        {"written again", classic, false, ""},
        {"the first failure", classic, true, "STATUS=append failing"},
        {"failing on", classic + classic, true, ""},
        {"no fix while failing", no_fix, false, ""},
        {"written after the streak", classic, false, "STATUS=positions written"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        unlink("test.txt");
        rmdir("test.txt");
        if (step.log_is_a_directory) {
            ASSERT_EQ(mkdir("test.txt", 0755), 0);
        }
        parse(step.chunk.data(), step.chunk.size(), positions, status);
        if (*step.sent) {
            EXPECT_EQ(manager.next(2000ms), step.sent);
        }
        EXPECT_EQ(manager.next(200ms), "");
    }
    rmdir("test.txt");
    unsetenv("NOTIFY_SOCKET");
}

} // namespace
