// The position feed when gpsd's stream comes faster than single sentences: receives of
// 511 bytes that end inside a sentence.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "feed_fixture.h"

using namespace std::chrono_literals;

namespace {

class GpsdBurst : public FeedTest {};

TEST_F(GpsdBurst, NoFixIsLostWhenReceivesEndInsideSentences)
{
    const std::string recording = vt::nmea_recording("haicom-305N.log");
    const long epochs = 1500;
    ASSERT_TRUE(receiver.start({"--burst", "--hold", "--rate", "10", "--replay", recording,
                                "--loop", "--epochs", std::to_string(epochs), "--echo"}));
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_log_containing("$GPRMC,", 10000ms));
    receiver.go();
    ASSERT_TRUE(receiver.wait_done(60000ms));
    auto expected = vt::valid_rmc_positions(receiver.sent());
    ASSERT_TRUE(wait_positions(expected.size(), 30000ms)) << positions().size();
    // Each fix is logged before it is echoed: every chunk that held one is in the log.
    ASSERT_TRUE(log().caught_up());

    // How the stream came: receives, full ones, those ending inside a line, and the fixes
    // that no single receive held whole.
    int receives = 0, full = 0, cut = 0;
    size_t whole_in_one = 0;
    for (const auto &c : logged_chunks()) {
        ++receives;
        full += c.size() == 511;
        cut += c.size() == 511 && c.back() != '\n';
        whole_in_one += vt::valid_rmc_positions(vt::recording_lines_of(c)).size();
    }
    std::printf("receives: %d, of 511 bytes: %d, of which ending inside a line: %d; "
                "fixes sent: %zu, held whole by one receive: %zu\n",
                receives, full, cut, expected.size(), whole_in_one);
    EXPECT_EQ(log().count("gpsd_report_handler, data_len 0"), 0) << "gpsd dropped vesk";
    EXPECT_GT(cut, 0) << "the stream was never cut inside a sentence";
    expect_positions(positions(), expected);
}

} // namespace
