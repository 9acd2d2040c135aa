// The log writer on a receiver of the test's own, at a path of its own: a restarted
// receiver is followed, and one that stops reading costs lines, counted, never a wait.
// Its bytes against glibc's, which only ever writes to /dev/log, are compared in the
// system tests' namespaces.
#include <sys/socket.h>
#include <syslog.h>

#include <chrono>
#include <cstdarg>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_writer.h"
#include "process.h"
#include "syslog_sink.h"

namespace {

using namespace std::chrono_literals;

// A receiver's directory, removed with the test.
class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = vt::make_temp_dir("vesk-log-");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/log";
    }
    void TearDown() override { vt::remove_tree(dir_); }

    __attribute__((format(printf, 3, 4))) static void line(LogWriter &w, int priority,
                                                           const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        w.vlog(LogOrigin{"unit", 0}, priority, fmt, ap);
        va_end(ap);
    }

    std::string dir_, path_;
};

// A receiver restarted between two lines: the old connection fails, and the line goes to
// the new receiver, without a drop.
TEST_F(LogWriterTest, FollowsARestartedReceiver)
{
    LogWriter writer(path_.c_str());
    auto first = std::make_unique<vt::LogSocket>(path_, 1 << 16);
    ASSERT_GE(first->fd(), 0);
    line(writer, LOG_USER | LOG_INFO, "%s", "before");
    EXPECT_NE(vt::next_datagram(first->fd()).find("unit: before"), std::string::npos);
    first.reset();
    vt::LogSocket second(path_, 1 << 16);
    ASSERT_GE(second.fd(), 0);
    line(writer, LOG_USER | LOG_INFO, "%s", "after");
    EXPECT_NE(vt::next_datagram(second.fd()).find("unit: after"), std::string::npos);
    EXPECT_FALSE(vt::datagram_waiting(second.fd())) << "a count of dropped lines";
}

// The receiver reads nothing: every line returns at once, what found no room is counted,
// and once the receiver reads again the next line is followed by the count, which is
// exactly what did not arrive and names the receiver's path.
TEST_F(LogWriterTest, ANonReadingReceiverCostsCountedLinesNeverAWait)
{
    vt::LogSocket receiver(path_, 4096);
    ASSERT_GE(receiver.fd(), 0);
    LogWriter writer(path_.c_str());
    const int lines = 2000;
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < lines; ++i)
            line(writer, LOG_USER | LOG_DEBUG, "line %d", i);
    });
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready) << "a line waited";

    // Everything the receiver holds, in order, then one more line and the count.
    std::vector<vt::LogEntry> kept;
    char buf[8192];
    ssize_t n;
    while ((n = recv(receiver.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        vt::LogEntry e;
        ASSERT_TRUE(vt::parse_syslog(std::string(buf, (size_t)n), e));
        kept.push_back(e);
    }
    ASSERT_LT(kept.size(), (size_t)lines) << "the receiver took every line";
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].text, "line " + std::to_string(i)) << "kept in order, the first ones";

    line(writer, LOG_USER | LOG_DEBUG, "%s", "back");
    vt::LogEntry back, count;
    ASSERT_TRUE(vt::parse_syslog(vt::next_datagram(receiver.fd()), back));
    ASSERT_TRUE(vt::parse_syslog(vt::next_datagram(receiver.fd()), count));
    EXPECT_EQ(back.text, "back");
    const std::string dropped = std::to_string(lines - kept.size());
    EXPECT_EQ(count.text, "log, " + dropped + " lines dropped, " + path_ + " was not read");
    EXPECT_EQ(count.level, LOG_WARNING);
    EXPECT_EQ(count.tag, "unit") << "the count comes from whoever's line got through";

    // Counted afresh: the next line comes alone.
    line(writer, LOG_USER | LOG_DEBUG, "%s", "alone");
    ASSERT_TRUE(vt::parse_syslog(vt::next_datagram(receiver.fd()), back));
    EXPECT_EQ(back.text, "alone");
    EXPECT_FALSE(vt::datagram_waiting(receiver.fd())) << "a count of nothing";
}

} // namespace
