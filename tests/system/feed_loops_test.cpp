// Repeated faults under a flowing feed: gpsd killed and started again, the position log's
// filesystem filled and freed. Nothing vesk received whole is lost or written twice, and
// test.txt never holds a torn line.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feed_fixture.h"

using namespace std::chrono_literals;

namespace {

const char connected_line[] = "gpsd_report_handler, connect ok, assume gpsd watch nmea";
const char out_of_space[] = "saveText, cannot append to test.txt, 28, No space left on device";

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class FeedLoops : public FeedTest {
protected:
    // What vesk received on each gpsd connection, as it logged its receives: the whole
    // lines, without their line ends. An unfinished last line is not one.
    std::vector<std::vector<std::string>> received_lines()
    {
        std::vector<std::string> streams;
        for (const auto &t : log().texts()) {
            if (t == connected_line)
                streams.emplace_back();
            else if (t.rfind(data_type_prefix, 0) == 0 && !streams.empty())
                streams.back() += t.substr(t.find(" report_buf=") + 12);
        }
        std::vector<std::vector<std::string>> out;
        for (const auto &s : streams)
            out.push_back(vt::recording_lines_of(s.substr(0, s.rfind('\n') + 1)));
        return out;
    }
    int connection_ends()
    {
        return log().count("gpsd_report_handler, data_len 0") +
               log().count("gpsd_report_handler, data_len -1");
    }
};

// Twenty reconnects, each a second's wait or more: a test of the slow label.
using FeedLoopsSlow = FeedLoops;

TEST_F(FeedLoopsSlow, GpsdKilledAndStartedTwentyTimesEveryFixReceivedIsWrittenOnce)
{
    ASSERT_TRUE(receiver.start({"--rate", "10"}));
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
    ASSERT_TRUE(start_vesk());
    // The moments of the kills are random but the same in every run.
    std::mt19937 rng(2947);
    const int kills = 20;
    for (int cycle = 1; cycle <= kills + 1; ++cycle) {
        SCOPED_TRACE("connection " + std::to_string(cycle));
        size_t before = positions().size();
        ASSERT_TRUE(wait_positions(before + 2, 10000ms)) << "positions did not resume";
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        gpsd->kill();
        ASSERT_TRUE(vt::wait_until([&] { return connection_ends() >= cycle; }, 5000ms));
        if (cycle <= kills) {
            ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
        }
    }

    // Every connection has ended, so everything it brought has been handled.
    std::vector<vt::Position> expected;
    int with_fixes = 0;
    for (const auto &lines : received_lines()) {
        auto fixes = vt::valid_rmc_positions(lines);
        with_fixes += !fixes.empty();
        expected.insert(expected.end(), fixes.begin(), fixes.end());
    }
    EXPECT_EQ(with_fixes, kills + 1);
    ASSERT_TRUE(wait_positions(expected.size(), 5000ms));
    ASSERT_TRUE(vesk_ended());
    std::printf("connections: %d, fixes received whole and written: %zu\n", with_fixes,
                expected.size());
    expect_positions(positions(), expected);
    EXPECT_EQ(file_lines(), positions());
    const std::string text = file_text(workdir() + "/test.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

// ---- A full disk ----

const std::string watch_command =
    "?WATCH={\"nmea\":true,\"pps\":true,\"device\":\"/dev/gnsspty0\"}\r\n";

// Fix number i: minutes of latitude and longitude from i, so that every line differs.
vt::Position fix_position(int i)
{
    return {48 + (i % 60) / 60.0, 11 + (i / 60 % 60) / 60.0};
}

std::string fix_sentence(int i)
{
    char s[128];
    std::snprintf(s, sizeof s, "$GPRMC,123519,A,48%02d.000,N,011%02d.000,E,0.1,0.0,230394,,,A*00\r\n",
                  i % 60, i / 60 % 60);
    return s;
}

// Takes every free block of the filesystem at `path`'s directory.
bool fill_up(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string block(4096, 'f');
    ssize_t n;
    while ((n = write(fd, block.data(), block.size())) > 0) {
    }
    bool full = n < 0 && errno == ENOSPC;
    close(fd);
    return full;
}

long file_size(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Detaches a mount when the test ends, however it ends, so the scratch tree can go.
struct MountGuard {
    std::string path;
    ~MountGuard() { umount2(path.c_str(), MNT_DETACH); }
};

class FullDisk : public FeedTest {
protected:
    // Sends fix `next` and waits for its echo, after which its append has been tried.
    bool send_fix()
    {
        echoed.push_back(fix_position(next));
        return peer.send(fix_sentence(next++)) && wait_positions(echoed.size(), 5000ms);
    }
    std::string log_path() const { return workdir() + "/test.txt"; }

    vt::ScriptedGpsd peer;
    int next = 0;
    std::vector<vt::Position> echoed;
};

TEST_F(FullDisk, AFilledFilesystemTearsNoLineAndPositionsResumeOnceSpaceIsFreed)
{
    ASSERT_EQ(mount("vesk-test", workdir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=64k,mode=0755"),
              0);
    MountGuard guard{workdir()};
    ASSERT_TRUE(peer.listen());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(peer.wait_connections(1, 10000ms));
    ASSERT_TRUE(peer.wait_received(0, watch_command.size()));
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<vt::Position> kept;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(send_fix());
            kept.push_back(echoed.back());
        }
        ASSERT_TRUE(fill_up(workdir() + "/filler"));
        // Lines fit into the file's last block until one does not.
        long size = file_size(log_path());
        for (int tries = 0; tries < 100; ++tries) {
            size = file_size(log_path());
            ASSERT_TRUE(send_fix());
            if (file_size(log_path()) == size)
                break;
            kept.push_back(echoed.back());
        }
        ASSERT_TRUE(log().wait_for(out_of_space, 2000ms, round)) << "the disk never ran full";
        EXPECT_NE(size % page, 0) << "the failed line had no room for a part of it";
        ASSERT_TRUE(send_fix());
        ASSERT_TRUE(send_fix());
        EXPECT_EQ(file_size(log_path()), size);
        const std::string text = file_text(log_path());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');

        ASSERT_EQ(unlink((workdir() + "/filler").c_str()), 0);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(send_fix());
            kept.push_back(echoed.back());
        }
    }
    ASSERT_TRUE(vesk_ended());
    expect_positions(file_lines(), kept);
    expect_positions(positions(), echoed);
    EXPECT_EQ(log().count(out_of_space), 3);
}

} // namespace
