// The position feed against Debian's real gpsd, reading the simulated receiver's pty.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "feed_fixture.h"
#include "notify_socket.h"

using namespace std::chrono_literals;

namespace {

// A link in the tests' private /dev, as a udev rule makes it, for the scope. A stale link
// that a killed receiver left behind is replaced.
struct DeviceLink {
    DeviceLink(std::string at, const std::string &target) : path(std::move(at))
    {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(path.c_str());
        made = symlink(target.c_str(), path.c_str()) == 0;
    }
    ~DeviceLink()
    {
        if (made)
            unlink(path.c_str());
    }
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;
    std::string path;
    bool made = false;
};

// Runs vesk against a real gpsd that reads a simulated receiver, and compares the positions on
// stdout and in the file with those worked out from the receiver's own sentences. Two tests hold
// the fixes back until the whole chain is linked, so they can demand an exact list. The other two
// start or restart gpsd late, where fixes may be missed, and ask only that positions come and that
// both outputs agree.
class RealGpsd : public FeedTest {
protected:
    // Receiver without a fix until go(), gpsd on it, vesk receiving its sentences.
    void start_all_on_hold(std::vector<std::string> receiver_args)
    {
        receiver_args.push_back("--hold");
        ASSERT_TRUE(receiver.start(receiver_args));
        ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
        ASSERT_TRUE(start_vesk());
        // A sentence in vesk's log proves the path from receiver to vesk is open. Without this
        // wait, fixes sent after go() could pass before vesk listens, and the exact counts would
        // fall short.
        ASSERT_TRUE(wait_log_containing("$GPRMC,", 10000ms));
    }
};

TEST_F(RealGpsd, ItsValidFixesGoToTheFileAndStdoutAndItsRepliesGiveNoLine)
{
    start_all_on_hold({"--rate", "5", "--nofix", "3", "--epochs", "12", "--echo"});
    receiver.go();
    ASSERT_TRUE(receiver.wait_done(10000ms));
    auto expected = vt::valid_rmc_positions(receiver.sent());
    // 12 epochs less 3 without a fix leave 9. The fixed number also keeps an empty expectation
    // from matching an empty output.
    ASSERT_EQ(expected.size(), 9u);
    ASSERT_TRUE(wait_positions(expected.size(), 5000ms));
    ASSERT_TRUE(wait_log_containing("{\"class\":\"TOFF\"", 10000ms));
    ASSERT_TRUE(vesk_ended()); // a late line would be in by now

    expect_positions(positions(), expected);
    EXPECT_EQ(file_lines(), positions());

    // Joined first, since a reply may be split across two logged chunks.
    std::string seen;
    for (const auto &c : logged_chunks())
        seen += c;
    for (const char *reply : {"VERSION", "DEVICES", "WATCH", "TOFF"})
        EXPECT_NE(seen.find(std::string("{\"class\":\"") + reply + "\""), std::string::npos)
            << reply << " never came";
    // One such line per valid fix: the 3 epochs without a fix must add none.
    EXPECT_EQ(log().count_prefix("latitude = "), (int)expected.size());
}

// A real receiver's recording, at the fastest rate: southern latitudes, V before A,
// a moving track.
TEST_F(RealGpsd, EveryValidFixOfARecordingAtTenHertzGivesExactlyOneLine)
{
    const std::string recording = vt::nmea_recording("haicom-305N.log");
    auto expected = vt::valid_rmc_positions(vt::recording_lines(recording));
    ASSERT_EQ(expected.size(), 68u);
    start_all_on_hold({"--rate", "10", "--replay", recording});
    receiver.go();
    ASSERT_TRUE(receiver.wait_done(20000ms));
    ASSERT_TRUE(wait_positions(expected.size(), 5000ms)) << positions().size();
    ASSERT_TRUE(vesk_ended());

    expect_positions(positions(), expected);
    EXPECT_EQ(file_lines(), positions());
}

TEST_F(RealGpsd, StartedThreeSecondsAfterVeskItsPositionsAreLogged)
{
    ASSERT_TRUE(receiver.start({"--rate", "2"}));
    ASSERT_TRUE(start_vesk());
    // Three refused tries (after waits of 1 s and 2 s): gpsd comes three seconds late.
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, connect gpsd_sock_fd failed 111 "
                               "Connection refused",
                               15000ms, 3));
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();

    EXPECT_TRUE(wait_positions(2, 15000ms));
    EXPECT_EQ(file_lines(), positions());
    auto first = positions();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(vt::is_time_stamp(first[0].substr(0, 24))) << first[0];
}

TEST_F(RealGpsd, KilledAndStartedAgainPositionsResumeWithinSeconds)
{
    ASSERT_TRUE(receiver.start({"--rate", "4"}));
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_positions(2, 10000ms));

    gpsd->kill();
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, data_len 0"));
    // Counted after the loss is logged, so the two further positions have to come through the
    // restarted gpsd.
    size_t before = positions().size();
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
    auto restarted = std::chrono::steady_clock::now();
    // The wait outlasts the 5 s limit below, so a slow resume fails that check but the remaining
    // ones still run.
    ASSERT_TRUE(wait_positions(before + 2, 8000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 5000ms);
    EXPECT_EQ(log().count("gpsd_report_handler, data_len 0"), 1);
    EXPECT_EQ(file_lines(), positions());
}

// A board whose receiver gpsd serves under another name (a USB receiver, another UART):
// gpsd refuses vesk's watch of /dev/gnsspty0. vesk says so once, and shows it; once the
// name is given (a udev link) and gpsd restarted on it, positions flow in the same vesk.
TEST_F(RealGpsd, UnderAnotherNameTheWarningComesOnceAndARestartedGpsdBringsPositions)
{
    const std::string warning = "gpsd_report_handler, gpsd refused to watch /dev/gnsspty0: "
                                "No such device as /dev/gnsspty0";
    const std::string recovery = "gpsd_report_handler, /dev/gnsspty0 delivers fixes again, ";
    const std::string no_device = "gpsd has no /dev/gnsspty0";
    vt::NotifySocket manager("receiver-name");
    vt::StatusLog status(manager);
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(receiver.start({"--link", "/dev/ttyGNSS0", "--rate", "4"}));
    ASSERT_TRUE(gpsd->start_on("/dev/ttyGNSS0")) << "see " << gpsd->log_path();
    ASSERT_TRUE(start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()}));
    const pid_t pid = vesk().pid();
    ASSERT_TRUE(log().wait_for(warning, 10000ms));
    EXPECT_TRUE(status.wait_part(no_device));

    // Restarted still under the other name: a second refused connection, no second warning.
    gpsd->kill();
    ASSERT_TRUE(gpsd->start_on("/dev/ttyGNSS0")) << "see " << gpsd->log_path();
    ASSERT_TRUE(vt::wait_until([&] {
        int n = 0;
        for (const auto &c : logged_chunks())
            n += c.find("No such device as /dev/gnsspty0") != std::string::npos;
        return n >= 2;
    }, 15000ms));
    EXPECT_TRUE(positions().empty());

    // The integrator's fix: the name as a link to the receiver, gpsd restarted on it.
    char target[64] = {};
    ASSERT_GT(readlink("/dev/ttyGNSS0", target, sizeof target - 1), 0);
    DeviceLink link("/dev/gnsspty0", target);
    ASSERT_TRUE(link.made);
    size_t status_before = status.size();
    size_t log_before = log().texts().size();
    gpsd->kill();
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
    auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_positions(2, 15000ms));
    auto flowing = std::chrono::steady_clock::now();
    ASSERT_TRUE(log().wait_for_prefix(recovery));
    ASSERT_TRUE(vesk_ended());

    EXPECT_EQ(vesk().pid(), pid);
    EXPECT_EQ(log().count("vesk booting..."), 1) << "vesk was never restarted";
    EXPECT_EQ(log().count(warning), 1);
    ASSERT_TRUE(log().find(warning));
    EXPECT_EQ(log().find(warning)->level, LOG_WARNING);
    EXPECT_EQ(log().count_prefix(recovery), 1);
    for (const auto &e : log().entries()) {
        if (e.text.rfind(recovery, 0) == 0) {
            EXPECT_EQ(e.level, LOG_INFO);
        }
    }
    // The wait after gpsd's restart ended the refused connection was the short one.
    auto texts = log().texts();
    for (size_t i = log_before; i < texts.size(); ++i)
        if (texts[i].rfind("gpsd_report_handler, gpsd link down, retry in ", 0) == 0) {
            EXPECT_TRUE(texts[i].find("in 1 s") != std::string::npos ||
                        texts[i].find("in 2 s") != std::string::npos)
                << texts[i];
            break;
        }
    EXPECT_EQ(file_lines(), positions());
    std::printf("positions flowing %.1f s after gpsd's restart on /dev/gnsspty0\n",
                std::chrono::duration<double>(flowing - restarted).count());
    EXPECT_TRUE(status.wait_part("gpsd linked", 5000ms, status_before))
        << ::testing::PrintToString(status.parts("gpsd "));
}

// A receiver that appears after gpsd (plugged in later): gpsd refuses the watch until the
// hotplug rules hand it the device, then streams it on the connection vesk kept.
TEST_F(RealGpsd, ADeviceHotpluggedLaterStreamsOnTheConnectionVeskKept)
{
    const std::string warning = "gpsd_report_handler, gpsd refused to watch /dev/gnsspty0: "
                                "No such device as /dev/gnsspty0";
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(log().wait_for(warning, 10000ms));
    ASSERT_TRUE(receiver.start({"--rate", "4"}));
    ASSERT_TRUE(gpsd->add_device());
    ASSERT_TRUE(wait_positions(2, 10000ms));
    ASSERT_TRUE(log().wait_for_prefix("gpsd_report_handler, /dev/gnsspty0 delivers fixes again, "));
    ASSERT_TRUE(vesk_ended());

    EXPECT_EQ(log().count("gpsd_report_handler, connect ok, assume gpsd watch nmea"), 1);
    EXPECT_EQ(log().count_prefix("gpsd_report_handler, gpsd link down"), 0);
    EXPECT_EQ(log().count(warning), 1);
    EXPECT_EQ(file_lines(), positions());
}

} // namespace
