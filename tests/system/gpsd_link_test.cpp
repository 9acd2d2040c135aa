// vesk's side of the gpsd link, with a scripted peer on 127.0.0.1:2947 in gpsd's place.
#include <sys/mount.h>
#include <syslog.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "feed_fixture.h"
#include "notify_socket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace std::string_literals;

namespace {

const std::string watch_command = "?WATCH={\"nmea\":true,\"pps\":true,\"device\":\"/dev/gnsspty0\"}\r\n";
const std::string refused_line = "gpsd_report_handler, connect gpsd_sock_fd failed 111 "
                             "Connection refused";
const std::string no_device =
    "{\"class\":\"ERROR\",\"message\":\"No such device as /dev/gnsspty0\"}\r\n";
const std::string no_device_warning =
    "gpsd_report_handler, gpsd refused to watch /dev/gnsspty0: No such device as /dev/gnsspty0";
const char recovery_prefix[] = "gpsd_report_handler, /dev/gnsspty0 delivers fixes again, ";

std::string rmc(int second, const std::string &lat, const std::string &lon)
{
    return "$GPRMC,1235" + std::to_string(10 + second) + ",A," + lat + ",N," + lon +
           ",E,022.4,084.4,230394,003.1,W*00\r\n";
}

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A wait of `s` seconds as the test sees it: the ends are seen late by up to a busy
// core's (or an emulator's) lag, which the margins take; how long each wait was meant
// to be is in its log line.
void expect_wait(Clock::time_point from, Clock::time_point to, int s)
{
    double ms = ms_between(from, to);
    EXPECT_GT(ms, s * 1000 - 300) << "a wait of " << s << " s";
    EXPECT_LT(ms, s * 1000 + 900) << "a wait of " << s << " s";
}

class GpsdLink : public FeedTest {
protected:
    // vesk connected and its watch command read.
    void start_connected()
    {
        ASSERT_TRUE(peer.listen());
        ASSERT_TRUE(start_vesk());
        ASSERT_TRUE(peer.wait_connections(1, 10000ms));
        ASSERT_TRUE(peer.wait_received(0, watch_command.size()));
    }
    // Chunks vesk logged that hold `needle`.
    int count_chunks_with(const std::string &needle)
    {
        int n = 0;
        for (const auto &c : logged_chunks())
            n += c.find(needle) != std::string::npos;
        return n;
    }
    std::optional<vt::LogEntry> recovery_line()
    {
        for (const auto &e : log().entries())
            if (e.text.rfind(recovery_prefix, 0) == 0)
                return e;
        return std::nullopt;
    }
    vt::ScriptedGpsd peer;
    Clock::time_point ended;
};

TEST_F(GpsdLink, SendsTheWatchCommandOnceAndExactly)
{
    start_connected();
    // Everything vesk sent on the connection has arrived once the peer has read its end.
    ASSERT_TRUE(vesk().signal(SIGTERM));
    ASSERT_NE(vesk().wait_exit(10000ms), -1);
    ASSERT_TRUE(vt::wait_until([&] { return peer.closed_by_peer(0); }, 5000ms));
    ASSERT_TRUE(log().caught_up());
    std::string got = peer.received(0);
    EXPECT_EQ(got, watch_command);
    EXPECT_EQ(got.size(), 58u);
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
    ASSERT_TRUE(log().find("gpsd_report_handler, connect ok, assume gpsd watch nmea"));
    EXPECT_EQ(log().find("gpsd_report_handler, connect ok, assume gpsd watch nmea")->level,
              LOG_DEBUG);
    EXPECT_EQ(log().count_prefix("gpsd_report_handler, socket establish ok, gpsd_sock_fd="), 1);
}

TEST_F(GpsdLink, ASentenceInTwoSegmentsGivesOneLine)
{
    start_connected();
    const std::string s = rmc(9, "4807.038", "01131.000");
    const std::string first = s.substr(0, 30), second = s.substr(30);
    // The second part goes once vesk has taken the first: two receives, however the
    // peer's segments would travel.
    ASSERT_TRUE(peer.send(first));
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, data_type 0 report_buf=" + first));
    ASSERT_TRUE(peer.send(second));
    ASSERT_TRUE(wait_positions(1, 5000ms));
    ASSERT_TRUE(log().caught_up());

    expect_positions(positions(), {{48.1173, 11.0 + 31.0 / 60.0}});
    // Each receive is logged and classified as it came.
    EXPECT_EQ(log().count("gpsd_report_handler, data_len 30"), 1);
    EXPECT_EQ(log().count("gpsd_report_handler, data_type 0 report_buf=" + first), 1);
    EXPECT_EQ(log().count("gpsd_report_handler, data_type 0 report_buf=" + second), 1);
    EXPECT_EQ(log().count("latitude = 48.117300, longitude = 11.516667"), 1);
}

TEST_F(GpsdLink, AChunkOf511BytesIsTakenWholeAndTheRestNext)
{
    start_connected();
    std::string block;
    std::vector<vt::Position> expected;
    for (int i = 0; block.size() <= 600; ++i) {
        std::string minutes = std::to_string(10 + i) + ".000";
        block += rmc(i, "48" + minutes, "011" + minutes);
        expected.push_back({48 + (10 + i) / 60.0, 11 + (10 + i) / 60.0});
    }
    ASSERT_NE(block[510], '\n') << "the cut should fall inside a sentence";
    ASSERT_TRUE(peer.send(block));
    ASSERT_TRUE(wait_positions(expected.size(), 5000ms)) << positions().size();
    ASSERT_TRUE(log().caught_up());

    EXPECT_EQ(log().count("gpsd_report_handler, data_len 511"), 1);
    EXPECT_EQ(log().count("gpsd_report_handler, data_len " + std::to_string(block.size() - 511)),
              1);
    auto chunks = logged_chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], block.substr(0, 511));
    EXPECT_EQ(chunks[1], block.substr(511));
    expect_positions(positions(), expected);
}

TEST_F(GpsdLink, ClassifiesAChunkThatBeginsWithLocation)
{
    start_connected();
    ASSERT_TRUE(peer.send("location=abc"));
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, data_type 1 report_buf=location=abc"));
    EXPECT_TRUE(log().find("gpsd_report_handler, data_len 12"));
    ASSERT_TRUE(peer.send("\r\nsvstatus=1,2\r\n"));
    EXPECT_TRUE(log().wait_for("gpsd_report_handler, data_type 0 report_buf=\r\nsvstatus=1,2\r\n"));
    EXPECT_TRUE(positions().empty());
}

// gpsd cuts the last line short when it drops a client: that line is never used.
TEST_F(GpsdLink, ALineLeftUnfinishedWhenTheConnectionEndsIsDropped)
{
    start_connected();
    std::string whole = rmc(1, "4807.038", "01131.000");
    std::string unfinished = rmc(2, "4810.000", "01110.000");
    unfinished.resize(unfinished.size() - 2);
    ASSERT_TRUE(peer.send(whole + unfinished));
    ASSERT_TRUE(wait_positions(1, 5000ms));
    peer.close_latest();
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, data_len 0"));
    // The next connection starts afresh: its first line is not glued to the old tail.
    ASSERT_TRUE(peer.wait_connections(2, 5000ms));
    ASSERT_TRUE(peer.wait_received(1, watch_command.size()));
    ASSERT_TRUE(peer.send(",A,ignored\r\n" + rmc(3, "4820.000", "01120.000")));
    ASSERT_TRUE(wait_positions(2, 5000ms));
    ASSERT_TRUE(log().caught_up());

    expect_positions(positions(), {{48.1173, 11.0 + 31.0 / 60.0}, {48 + 20 / 60.0, 11 + 20 / 60.0}});
    EXPECT_EQ(log().count("gpsd_report_handler, data_len 0"), 1);
}

// gpsd keeps a client whose watch it refused and streams the device to it once a hotplug
// gives it the device: vesk stays on that connection.
TEST_F(GpsdLink, ARefusedWatchKeepsTheConnectionAndTheDeviceStreamsOnIt)
{
    start_connected();
    ASSERT_TRUE(peer.send("{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n" + no_device));
    ASSERT_TRUE(log().wait_for(no_device_warning));
    EXPECT_EQ(log().find(no_device_warning)->level, LOG_WARNING);
    ASSERT_TRUE(peer.send(rmc(4, "4807.038", "01131.000")));
    ASSERT_TRUE(wait_positions(1, 5000ms));
    ASSERT_TRUE(log().wait_for_prefix(recovery_prefix));
    ASSERT_TRUE(peer.send(rmc(5, "4810.000", "01110.000")));
    ASSERT_TRUE(wait_positions(2, 5000ms));
    ASSERT_TRUE(log().caught_up());

    EXPECT_EQ(peer.connections(), 1);
    EXPECT_FALSE(peer.closed_by_peer(0));
    EXPECT_EQ(log().count_prefix("gpsd_report_handler, gpsd link down"), 0);
    EXPECT_EQ(log().count(no_device_warning), 1);
    EXPECT_EQ(log().count_prefix(recovery_prefix), 1) << "the recovery is told at one fix";
    auto recovery = recovery_line();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->level, LOG_INFO);
    EXPECT_TRUE(std::regex_match(recovery->text, std::regex(std::string(recovery_prefix) +
                                                            "[0-9]+ s after gpsd refused it")))
        << recovery->text;
}

// A streak of refused watches over connections that gpsd ends (restarts without the
// device): one warning, the next watch 2 s after each at most, the status part saying
// so all along, and after the first fix a new refusal is a new streak.
TEST_F(GpsdLink, RefusalsOnManyConnectionsWarnOnceAndAreRetriedSoon)
{
    vt::NotifySocket manager("refusals");
    vt::StatusLog status(manager);
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(peer.listen());
    ASSERT_TRUE(start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()}));
    // The waits after refusals: 1 s, then 2 s however long the streak runs.
    const int waits[] = {1, 2, 2, 2};
    for (int i = 0; i <= 4; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        ASSERT_TRUE(peer.wait_connections(i + 1, 10000ms));
        ASSERT_TRUE(peer.wait_received(i, watch_command.size()));
        if (i > 0)
            expect_wait(ended, peer.accepted_at(i), waits[i - 1]);
        if (i == 4)
            break;
        ASSERT_TRUE(peer.send(no_device));
        ASSERT_TRUE(vt::wait_until([&] { return count_chunks_with("\"ERROR\"") == i + 1; }));
        ended = Clock::now();
        peer.close_latest();
    }
    ASSERT_TRUE(peer.send(rmc(1, "4807.038", "01131.000")));
    ASSERT_TRUE(wait_positions(1, 5000ms));
    ASSERT_TRUE(log().wait_for_prefix(recovery_prefix));
    // A new streak on the same connection, with a message a hostile peer wrote.
    ASSERT_TRUE(peer.send("{\"class\":\"ERROR\",\"message\":\"x\x1b[2J\\\\y\x7f\"}\r\n"));
    const std::string escaped =
        "gpsd_report_handler, gpsd refused to watch /dev/gnsspty0: x\\x1b[2J\\x5c\\x5cy\\x7f";
    ASSERT_TRUE(log().wait_for(escaped));
    ASSERT_TRUE(log().caught_up());

    EXPECT_EQ(log().count(no_device_warning), 1);
    EXPECT_EQ(log().count_prefix(recovery_prefix), 1);
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 1 s"), 1);
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 2 s"), 3);
    // What `systemctl status` showed of gpsd, change by change (each sent before the line
    // logged with it): no flicker between the refused connections.
    std::vector<std::string> shown;
    for (const auto &p : status.parts("gpsd "))
        if (!p.empty() && (shown.empty() || shown.back() != p))
            shown.push_back(p);
    const std::vector<std::string> expected = {"gpsd linked", "gpsd has no /dev/gnsspty0",
                                               "gpsd linked", "gpsd has no /dev/gnsspty0"};
    EXPECT_EQ(shown, expected);
}

// Waits of 1 s, 2 s, 4 s ... while gpsd is away; 1 s again after a connection that
// delivered sentences.
TEST_F(GpsdLink, ReconnectsWithDoublingWaitsResetByAWorkingConnection)
{
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(log().wait_for(refused_line, 10000ms, 2));
    ASSERT_TRUE(peer.listen());
    ASSERT_TRUE(peer.wait_connections(1, 5000ms));
    auto t1 = log().received_at(refused_line, 1), t2 = log().received_at(refused_line, 2);
    ASSERT_TRUE(t1 && t2);
    auto t3 = peer.accepted_at(0);
    expect_wait(*t1, *t2, 1);
    expect_wait(*t2, t3, 2);
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 1 s"), 1);
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 2 s"), 1);

    ASSERT_TRUE(peer.wait_received(0, watch_command.size()));
    ASSERT_TRUE(peer.send(rmc(5, "4807.038", "01131.000")));
    ASSERT_TRUE(wait_positions(1, 5000ms));
    auto delivered = Clock::now();
    peer.close_latest();
    ASSERT_TRUE(peer.wait_connections(2, 5000ms));
    expect_wait(delivered, peer.accepted_at(1), 1);
    // A connection that gave nothing counts as a failure: the wait doubles again.
    ASSERT_TRUE(peer.wait_received(1, watch_command.size()));
    auto closed = Clock::now();
    peer.close_latest();
    ASSERT_TRUE(peer.wait_connections(3, 5000ms));
    expect_wait(closed, peer.accepted_at(2), 2);
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 1 s"), 2);
}

TEST_F(GpsdLink, AnUnwritableWorkingDirectoryLosesTheFileButNotTheEcho)
{
    ASSERT_EQ(mount(workdir().c_str(), workdir().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, workdir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                    nullptr),
              0);
    start_connected();
    ASSERT_TRUE(peer.send(rmc(1, "4807.038", "01131.000") + rmc(2, "4810.000", "01110.000")));
    ASSERT_TRUE(wait_positions(2, 5000ms));
    ASSERT_TRUE(peer.send(rmc(3, "4820.000", "01120.000")));
    ASSERT_TRUE(wait_positions(3, 5000ms));
    ASSERT_TRUE(log().caught_up());
    // vesk's working directory keeps the mount busy: detach it.
    umount2(workdir().c_str(), MNT_DETACH);

    EXPECT_FALSE(file_exists());
    expect_positions(positions(), {{48.1173, 11.0 + 31.0 / 60.0},
                                   {48 + 10 / 60.0, 11 + 10 / 60.0},
                                   {48 + 20 / 60.0, 11 + 20 / 60.0}});
    const std::string err = "saveText, cannot append to test.txt, 30, Read-only file system";
    EXPECT_EQ(log().count(err), 1);
    ASSERT_TRUE(log().find(err));
    EXPECT_EQ(log().find(err)->level, LOG_ERR);
}

// Only the line a NUL byte sits in is lost, in the same receive or later ones.
TEST_F(GpsdLink, ANulByteSpoilsOnlyTheLineItSitsIn)
{
    start_connected();
    std::string with_nul = rmc(3, "4830.000", "01130.000");
    with_nul.insert(30, 1, '\0');
    ASSERT_TRUE(peer.send(rmc(1, "4810.000", "01110.000") + "$GPGSV,2,1,08\0,01,40\r\n"s +
                          rmc(2, "4820.000", "01120.000") + with_nul +
                          rmc(4, "4840.000", "01140.000")));
    ASSERT_TRUE(wait_positions(3, 5000ms));
    ASSERT_TRUE(peer.send(rmc(5, "4850.000", "01150.000")));
    ASSERT_TRUE(wait_positions(4, 5000ms));
    ASSERT_TRUE(log().caught_up());

    expect_positions(positions(), {{48 + 10 / 60.0, 11 + 10 / 60.0},
                                   {48 + 20 / 60.0, 11 + 20 / 60.0},
                                   {48 + 40 / 60.0, 11 + 40 / 60.0},
                                   {48 + 50 / 60.0, 11 + 50 / 60.0}});
    EXPECT_EQ(file_lines(), positions());
}

// gpsd's banner and JSON replies, a '$' inside them included, are not NMEA: after such a
// connection the wait doubles as after an empty one.
TEST_F(GpsdLink, OnlyLinesThatStartWithADollarResetTheWait)
{
    start_connected();
    ASSERT_TRUE(peer.send(rmc(1, "4807.038", "01131.000")));
    ASSERT_TRUE(wait_positions(1, 5000ms));
    peer.close_latest();
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, gpsd link down, retry in 1 s"));

    ASSERT_TRUE(peer.wait_connections(2, 5000ms));
    ASSERT_TRUE(peer.wait_received(1, watch_command.size()));
    const std::string replies =
        "{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3}\r\n"
        "{\"class\":\"DEVICE\",\"path\":\"/dev/$GPRMC,1,A\",\"driver\":\"$GP\"}\r\n"
        " $GPGSA,A,1*1E\r\n";
    ASSERT_TRUE(peer.send(replies));
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, data_type 0 report_buf=" + replies));
    auto closed = Clock::now();
    peer.close_latest();
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, gpsd link down, retry in 2 s"));
    ASSERT_TRUE(peer.wait_connections(3, 5000ms));
    expect_wait(closed, peer.accepted_at(2), 2);

    // A refusal says gpsd is up: the wait is cut to 2 s, never doubled past it.
    ASSERT_TRUE(peer.wait_received(2, watch_command.size()));
    ASSERT_TRUE(peer.send(no_device));
    ASSERT_TRUE(log().wait_for(no_device_warning));
    peer.close_latest();
    ASSERT_TRUE(log().wait_for("gpsd_report_handler, gpsd link down, retry in 2 s", 5000ms, 2));
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 1 s"), 1);
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 4 s"), 0);
    EXPECT_EQ(positions().size(), 1u);
}

} // namespace

namespace {

// Takes about a minute; the suite name ending in "Slow" gives it the label slow as well.
class GpsdLinkSlow : public GpsdLink {};

// gpsd that knows the device but hears nothing from it sends nothing either: after about
// 60 s without a byte vesk ends the connection, and connects again with the watch sent
// anew, after the short wait that follows a connection that gave sentences.
TEST_F(GpsdLinkSlow, AConnectionSilentForAMinuteIsClosedAndTheWatchSentAgain)
{
    start_connected();
    ASSERT_TRUE(peer.send(rmc(1, "4807.038", "01131.000")));
    ASSERT_TRUE(wait_positions(1, 5000ms));
    auto last_data = Clock::now();
    ASSERT_TRUE(vt::wait_until([&] { return peer.closed_by_peer(0); }, 90000ms))
        << "a silent connection was kept";
    auto closed = Clock::now();
    double silent_ms = ms_between(last_data, closed);
    // The position is seen after vesk received it; the close is seen late by a busy core.
    EXPECT_GT(silent_ms, 60000 - 300) << "closed before a minute of silence";
    EXPECT_LT(silent_ms, 60000 + 2000);

    ASSERT_TRUE(peer.wait_connections(2, 5000ms));
    expect_wait(closed, peer.accepted_at(1), 1);
    ASSERT_TRUE(peer.wait_received(1, watch_command.size()));
    EXPECT_EQ(peer.received(1), watch_command);
    ASSERT_TRUE(peer.send(rmc(2, "4810.000", "01110.000")));
    EXPECT_TRUE(wait_positions(2, 5000ms));
    ASSERT_TRUE(log().caught_up());
    EXPECT_EQ(log().count("gpsd_report_handler, data_len -1"), 1) << "the receive timed out";
    EXPECT_EQ(log().count("gpsd_report_handler, gpsd link down, retry in 1 s"), 1);
}

} // namespace
