// vesk's own syslog() against glibc's: the same bytes on the wire for the same calls,
// openlog() and setlogmask() included, to a datagram and to a stream receiver. In the test
// namespaces, as glibc's syslog() always writes to /dev/log; the writer's reconnects and
// drops are unit tests, on a receiver at a path of their own.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "log_writer.h"
#include "process.h"
#include "sandbox.h"
#include "syslog_sink.h"
#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;

const char log_path[] = "/dev/log";

// vesk's log functions, as its syslog() reaches them, over a writer of the test's own.
class OwnLog {
public:
    explicit OwnLog(const char *path) : writer_(path), log_(writer_) {}
    __attribute__((format(printf, 3, 4))) void line(int priority, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        log_.vlog(priority, fmt, ap);
        va_end(ap);
    }
    Syslog &log() { return log_; }

private:
    LogWriter writer_;
    Syslog log_;
};

// The 15 characters of "Mmm dd hh:mm:ss" after "<PRI>", where both records have them.
std::string stamp_of(const std::string &record)
{
    size_t gt = record.find('>');
    return gt == std::string::npos ? std::string() : record.substr(gt + 1, 15);
}

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vt::sandbox_skip_reason().empty())
            VT_CANNOT_RUN("needs the test namespaces: " << vt::sandbox_skip_reason());
    }
    // glibc's state as a program starts, for the tests that come after.
    void TearDown() override
    {
        setlogmask(0xff);
        openlog(nullptr, 0, LOG_USER);
        closelog();
    }
};

struct WireCase {
    const char *name;
    int priority;
    std::string text;
    bool with_errno; // "%s: %m", errno ENOENT before each call
};

TEST_F(LogWriterTest, PutsGlibcsBytesOnTheWire)
{
    const WireCase cases[] = {
        {"a debug line", LOG_USER | LOG_DEBUG, "vesk booting...", false},
        {"no facility: the default one", LOG_ERR, "recv error!", false},
        {"another facility", LOG_DAEMON | LOG_NOTICE, "x", false},
        {"empty", LOG_USER | LOG_INFO, "", false},
        {"a line end and a control byte", LOG_USER | LOG_ERR, "a\nb\x01", false},
        {"%m", LOG_USER | LOG_ERR, "connect", true},
        {"longer than glibc's stack buffer", LOG_USER | LOG_DEBUG, std::string(1500, 'r'), false},
        {"near the datagram's usual limit", LOG_USER | LOG_DEBUG, std::string(4000, 'q'), false},
    };
    vt::LogSocket receiver(log_path, 1 << 20);
    ASSERT_GE(receiver.fd(), 0);
    OwnLog own(log_path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string glibc_bytes, own_bytes;
        // Two calls may fall on either side of a second: the pair is taken again then.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (c.with_errno) {
                errno = ENOENT;
                syslog(c.priority, "%s: %m", c.text.c_str());
                errno = ENOENT;
                own.line(c.priority, "%s: %m", c.text.c_str());
                EXPECT_EQ(errno, ENOENT) << "errno changed";
            } else {
                syslog(c.priority, "%s", c.text.c_str());
                own.line(c.priority, "%s", c.text.c_str());
            }
            glibc_bytes = vt::next_datagram(receiver.fd());
            own_bytes = vt::next_datagram(receiver.fd());
            if (stamp_of(glibc_bytes) == stamp_of(own_bytes))
                break;
        }
        ASSERT_FALSE(glibc_bytes.empty());
        EXPECT_EQ(own_bytes, glibc_bytes);
    }
    EXPECT_FALSE(vt::datagram_waiting(receiver.fd())) << "a count of dropped lines";
}

// openlog() and setlogmask() calls, one after the other, each followed by a line from
// glibc and one from vesk: the same header, or nothing from either. The identity, LOG_PID
// and the facility for lines that name none come from openlog (a null identity keeps the
// last one, a facility with stray bits is ignored, 0 is the kernel's); closelog forgets
// the identity alone; setlogmask passes only the levels in its mask, and 0 only asks.
TEST_F(LogWriterTest, FollowsOpenlogAndSetlogmaskAsGlibcDoes)
{
    enum Call { OPENLOG, SETLOGMASK, CLOSELOG, NONE };
    struct Step {
        const char *name;
        Call call;
        const char *ident;
        int option;  // openlog's option, or setlogmask's mask
        int facility;
        int priority; // of the line after the call
        bool sent;
    };
    const Step steps[] = {
        {"identity, pid and facility", OPENLOG, "vesk-test", LOG_PID, LOG_DAEMON, LOG_ERR, true},
        {"a line that names its facility", NONE, nullptr, 0, 0, LOG_LOCAL0 | LOG_INFO, true},
        {"a null identity keeps the last", OPENLOG, nullptr, 0, LOG_LOCAL1, LOG_NOTICE, true},
        {"facility 0 is the kernel's", OPENLOG, "other", LOG_PID | LOG_NDELAY, 0, LOG_ERR, true},
        {"stray bits: the facility kept", OPENLOG, "odd", LOG_PID, LOG_LOCAL3 | 1, LOG_ERR, true},
        {"closelog forgets the identity, keeps LOG_PID", CLOSELOG, nullptr, 0, 0, LOG_WARNING,
         true},
        {"an empty identity", OPENLOG, "", LOG_ODELAY | LOG_NOWAIT, LOG_USER, LOG_INFO, true},
        {"masked out", SETLOGMASK, nullptr, LOG_UPTO(LOG_INFO), 0, LOG_DEBUG, false},
        {"in the mask", NONE, nullptr, 0, 0, LOG_INFO, true},
        {"a mask of 0 changes nothing", SETLOGMASK, nullptr, 0, 0, LOG_DEBUG, false},
        {"one level alone", SETLOGMASK, nullptr, LOG_MASK(LOG_DEBUG), 0, LOG_DEBUG, true},
        {"outside that level", NONE, nullptr, 0, 0, LOG_ERR, false},
        {"closelog keeps the mask", CLOSELOG, nullptr, 0, 0, LOG_CRIT, false},
    };
    vt::LogSocket receiver(log_path, 1 << 20);
    ASSERT_GE(receiver.fd(), 0);
    OwnLog own(log_path);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        switch (step.call) {
        case OPENLOG:
            openlog(step.ident, step.option, step.facility);
            own.log().open(step.ident, step.option, step.facility);
            break;
        case SETLOGMASK:
            EXPECT_EQ(own.log().set_mask(step.option), setlogmask(step.option))
                << "the mask before";
            break;
        case CLOSELOG:
            closelog();
            own.log().close();
            break;
        case NONE:
            break;
        }
        std::string glibc_bytes, own_bytes;
        for (int attempt = 0; attempt < 3; ++attempt) {
            syslog(step.priority, "%s", step.name);
            own.line(step.priority, "%s", step.name);
            if (!step.sent)
                break;
            glibc_bytes = vt::next_datagram(receiver.fd());
            own_bytes = vt::next_datagram(receiver.fd());
            if (stamp_of(glibc_bytes) == stamp_of(own_bytes))
                break;
        }
        if (step.sent) {
            EXPECT_NE(glibc_bytes.find(step.name), std::string::npos) << glibc_bytes;
            EXPECT_EQ(own_bytes, glibc_bytes);
        }
        EXPECT_FALSE(vt::datagram_waiting(receiver.fd())) << "a line past the mask";
    }
}

// A receiver that takes streams: glibc switches to a stream and ends each record with a
// NUL; so does the writer.
TEST_F(LogWriterTest, TakesAStreamReceiverAsGlibcDoes)
{
    unlink(log_path);
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, log_path);
    ASSERT_EQ(bind(listener.get(), (sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);

    auto take = [&](const std::function<void()> &send_two) {
        send_two();
        UniqueFd conn(accept(listener.get(), nullptr, nullptr));
        std::string got;
        char buf[512];
        timeval limit{5, 0};
        setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        while (std::count(got.begin(), got.end(), '\0') < 2) {
            ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    };
    std::string glibc_bytes, own_bytes;
    OwnLog own(log_path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        glibc_bytes = take([] {
            syslog(LOG_USER | LOG_ERR, "%s", "first");
            syslog(LOG_USER | LOG_ERR, "%s", "second");
        });
        own_bytes = take([&] {
            own.line(LOG_USER | LOG_ERR, "%s", "first");
            own.line(LOG_USER | LOG_ERR, "%s", "second");
        });
        if (stamp_of(glibc_bytes) == stamp_of(own_bytes))
            break;
    }
    ASSERT_EQ(std::count(glibc_bytes.begin(), glibc_bytes.end(), '\0'), 2);
    EXPECT_EQ(own_bytes, glibc_bytes);
    closelog();
    unlink(log_path);
}

} // namespace
