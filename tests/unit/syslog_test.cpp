// The process's log functions: syslog(), openlog(), setlogmask() and closelog() of this
// program are vesk's own, and openlog's options that would make a line wait are refused
// aloud. Their bytes on the wire are compared with glibc's in the system tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "log_writer.h"
#include "process.h"
#include "syslog_capture.h"

namespace {

struct Line {
    std::string tag;
    pid_t pid;
    int priority;
    std::string text;
};

// What a log of the test's own passes on.
class Lines final : public LogSink {
public:
    __attribute__((format(printf, 4, 0))) void vlog(const LogOrigin &from, int priority,
                                                    const char *fmt, va_list ap) override
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        lines.push_back({from.tag, from.pid, priority, buf});
    }
    std::vector<Line> lines;
};

__attribute__((format(printf, 3, 4))) void log_line(Syslog &log, int priority, const char *fmt,
                                                    ...)
{
    va_list ap;
    va_start(ap, fmt);
    log.vlog(priority, fmt, ap);
    va_end(ap);
}

const char refused[] = "openlog, LOG_CONS and LOG_PERROR refused: a log line never waits "
                       "for a console or standard error";

// LOG_CONS and LOG_PERROR would have each line wait for a console or for standard error:
// each is refused with one warning, the rest of the call is taken, and nothing is written
// to standard error.
TEST(Syslog, RefusesTheConsoleAndStandardErrorAloudAndTakesTheRest)
{
    const struct {
        int option;
        bool refused;
    } cases[] = {
        {LOG_PERROR, true},
        {LOG_CONS, true},
        {LOG_PID | LOG_CONS | LOG_PERROR, true},
        {LOG_PID | LOG_NDELAY | LOG_NOWAIT, false},
        {0, false},
    };
    const std::string dir = vt::make_temp_dir("vesk-unit-");
    ASSERT_FALSE(dir.empty());
    const std::string err_path = dir + "/stderr.txt";
    int saved_stderr = dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "option " << c.option);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        dup2(err, STDERR_FILENO);
        close(err);
        Lines sink;
        Syslog log(sink);
        log.open("unit", c.option, LOG_DAEMON);
        errno = EPIPE;
        log_line(log, LOG_ERR, "after: %m");
        EXPECT_EQ(errno, EPIPE);
        dup2(saved_stderr, STDERR_FILENO);

        pid_t pid = c.option & LOG_PID ? getpid() : 0;
        std::vector<Line> want;
        if (c.refused)
            want.push_back({"unit", pid, LOG_USER | LOG_WARNING, refused});
        want.push_back({"unit", pid, LOG_DAEMON | LOG_ERR, "after: Broken pipe"});
        ASSERT_EQ(sink.lines.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(sink.lines[i].tag, want[i].tag);
            EXPECT_EQ(sink.lines[i].pid, want[i].pid);
            EXPECT_EQ(sink.lines[i].priority, want[i].priority);
            EXPECT_EQ(sink.lines[i].text, want[i].text);
        }
        struct stat st {};
        ASSERT_EQ(stat(err_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "written to standard error";
    }
    close(saved_stderr);
    vt::remove_tree(dir);
}

// Puts back what the process's log is at start: every level, LOG_USER, no identity.
struct ProcessLogDefaults {
    ~ProcessLogDefaults()
    {
        setlogmask(0xff);
        openlog(nullptr, 0, LOG_USER);
        closelog();
    }
};

// This program's syslog() and its companions are the daemon's (the capture is the sink of
// its log): a mask and a facility set through libc's names act on what is kept.
TEST(Syslog, TheProgramsLogFunctionsAreTheDaemons)
{
    ProcessLogDefaults restore;
    vt::clear_syslog();
    EXPECT_EQ(setlogmask(LOG_UPTO(LOG_INFO)), 0xff);
    syslog(LOG_USER | LOG_DEBUG, "%s", "masked");
    syslog(LOG_INFO, "%s", "no facility named");
    openlog("unit", LOG_PID, LOG_LOCAL2);
    syslog(LOG_NOTICE, "%s", "local2's");
    closelog();
    syslog(LOG_USER | LOG_ERR, "%s", "its own");
    EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_INFO));

    auto kept = vt::captured_syslog();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].priority, LOG_USER | LOG_INFO);
    EXPECT_EQ(kept[0].text, "no facility named");
    EXPECT_EQ(kept[1].priority, LOG_LOCAL2 | LOG_NOTICE);
    EXPECT_EQ(kept[1].text, "local2's");
    EXPECT_EQ(kept[2].priority, LOG_USER | LOG_ERR);
}

} // namespace
