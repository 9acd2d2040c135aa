// test.txt that is not a regular file: a FIFO (with or without a reader) or a device.
// vesk neither blocks nor writes into it, logs the streak once, echoes on, and tells the
// service manager when appends fail and when they work again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "feed_fixture.h"
#include "notify_socket.h"
#include "service_notify.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

namespace {

const char not_regular_line[] = "saveText, test.txt is not a regular file, not appended to";

vt::Position fix_position(int i)
{
    return {48 + i / 60.0, 11 + i / 60.0};
}

std::string fix_sentence(int i)
{
    char s[128];
    std::snprintf(s, sizeof s,
                  "$GPRMC,123519,A,48%02d.000,N,011%02d.000,E,0.1,0.0,230394,,,A*00\r\n", i, i);
    return s;
}

struct OddFile {
    const char *name;
    bool fifo;        // a FIFO, else a link to /dev/null (a character device)
    bool with_reader; // the FIFO has a reader, so that its open succeeds
    const char *line; // what the streak logs
};

void PrintTo(const OddFile &c, std::ostream *os)
{
    *os << c.name;
}

class NotRegular : public FeedTest, public ::testing::WithParamInterface<OddFile> {
protected:
    // Sends fix `next_` and waits for its echo, after which its append has been tried.
    bool send_fix()
    {
        ++next_;
        return peer_.send(fix_sentence(next_ - 1)) && wait_positions((size_t)next_, 5000ms);
    }
    // The position log's part of the next STATUS= line that changes it, the other parts
    // (port, gpsd, bus) left to their own tests; "" when none comes.
    std::string next_positions_state()
    {
        for (int i = 0; i < 20; ++i) {
            std::string n = manager_.next_status(5000ms);
            if (n.empty())
                return "";
            const char *part = n.find(status_append_failing) != std::string::npos
                                   ? status_append_failing
                                   : n.find(status_positions_written) != std::string::npos
                                         ? status_positions_written
                                         : "";
            if (part != positions_state_) {
                positions_state_ = part;
                return part;
            }
        }
        return "";
    }
    std::string path() const { return workdir() + "/test.txt"; }

    vt::ScriptedGpsd peer_;
    vt::NotifySocket manager_{"positions"};
    int next_ = 0;
    std::string positions_state_;
};

TEST_P(NotRegular, IsNeitherWaitedForNorWrittenAndTheStreakIsLoggedOnce)
{
    const OddFile &c = GetParam();
    ASSERT_TRUE(manager_.ok());
    ASSERT_TRUE(peer_.listen());
    ASSERT_TRUE(start_vesk({}, {"NOTIFY_SOCKET=" + manager_.address()}));
    ASSERT_TRUE(peer_.wait_connections(1, 10000ms));
    ASSERT_TRUE(send_fix());
    EXPECT_EQ(next_positions_state(), status_positions_written);

    ASSERT_EQ(unlink(path().c_str()), 0);
    UniqueFd reader;
    if (c.fifo) {
        ASSERT_EQ(mkfifo(path().c_str(), 0644), 0);
        if (c.with_reader)
            reader.reset(open(path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    } else {
        ASSERT_EQ(symlink("/dev/null", path().c_str()), 0);
    }
    ASSERT_TRUE(send_fix()) << "the feed was held up";
    ASSERT_TRUE(send_fix());
    EXPECT_TRUE(log().wait_for(c.line));
    EXPECT_EQ(log().count(c.line), 1) << "once for the streak";
    EXPECT_EQ(next_positions_state(), status_append_failing);
    if (reader.valid()) {
        char b;
        EXPECT_LE(read(reader.get(), &b, 1), 0) << "a line went into the FIFO";
    }

    ASSERT_EQ(unlink(path().c_str()), 0);
    ASSERT_TRUE(send_fix());
    EXPECT_EQ(next_positions_state(), status_positions_written);
    // The first fix went with the file it was in.
    expect_positions(file_lines(), {fix_position(3)});
    expect_positions(positions(), {fix_position(0), fix_position(1), fix_position(2),
                                   fix_position(3)});
}

INSTANTIATE_TEST_SUITE_P(
    OddFiles, NotRegular,
    ::testing::Values(
        OddFile{"FifoWithoutReader", true, false,
                "saveText, cannot append to test.txt, 6, No such device or address"},
        OddFile{"FifoWithReader", true, true, not_regular_line},
        OddFile{"CharacterDevice", false, false, not_regular_line}),
    [](const ::testing::TestParamInfo<OddFile> &p) { return std::string(p.param.name); });

} // namespace
