// System tests of the position feed: vesk in its scratch directory with gpsd's place
// taken by Debian's gpsd on the simulated receiver, or by a scripted peer.
#pragma once

#include <string>
#include <vector>

#include "gnss_peers.h"
#include "nmea_expect.h"
#include "system_fixture.h"

class FeedTest : public vt::SystemTest {
protected:
    static constexpr const char *data_type_prefix = "gpsd_report_handler, data_type ";

    void SetUp() override
    {
        vt::SystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        gpsd = std::make_unique<vt::Gpsd>(scratch());
    }
    void TearDown() override
    {
        gpsd.reset();
        receiver.stop();
        vt::SystemTest::TearDown();
    }

    // Ends vesk with SIGTERM and reads its output to the end: once true, every line it
    // echoed, appended or logged is in.
    bool vesk_ended();
    std::vector<std::string> file_lines() const;
    bool file_exists() const;
    std::vector<std::string> positions() { return vesk().lines(); }
    bool wait_positions(size_t n, vt::Millis timeout);
    // Waits for a log text of vesk's that contains `needle`.
    bool wait_log_containing(const std::string &needle, vt::Millis timeout);
    // The chunks vesk logged as it classified them, in order.
    std::vector<std::string> logged_chunks();

    // Checks that `lines` are position lines of exactly `expected`, in order.
    static void expect_positions(const std::vector<std::string> &lines,
                                 const std::vector<vt::Position> &expected);

    vt::ReceiverSim receiver;
    std::unique_ptr<vt::Gpsd> gpsd;
};
