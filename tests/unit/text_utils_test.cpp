// The text utilities and the position log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "position_log_fixture.h"
#include "syslog_capture.h"
#include "textUtils.h"
#include "unique_fd.h"

// The clock the daemon reads, pinned by tests that need a known moment. Linked in place
// of libc's time() for this test program; off, it reads the real clock.
namespace {
// While this is false, time() below reports the real clock; a test that sets it must clear it
// again, or later tests in the process would see a frozen time.
std::atomic<bool> clock_pinned{false};
std::atomic<long> pinned_seconds{0};
} // namespace

// C linkage gives this definition the symbol name that callers of time() link against. It takes
// the real time from clock_gettime(), since calling time() here would recurse without end.
extern "C" time_t time(time_t *out)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = clock_pinned ? (time_t)pinned_seconds.load() : ts.tv_sec;
    if (out)
        *out = now;
    return now;
}

namespace {

using Fields = std::vector<std::string>;

// One row of the split table: the input, the separator and the list expected from an empty start.
struct SplitCase {
    const char *text;
    char sep;
    Fields fields;
};

TEST(StringSplit, AppendsOneFieldMoreThanThereAreSeparators)
{
    // Empty text is the exception to the test's name: it has no separators yet gives no field at
    // all. Otherwise n separators give n + 1 fields, so "a,,b" gives three with an empty one in
    // the middle, and "," gives two empty ones.
    const SplitCase cases[] = {
        {"", ',', {}},
        {"", '$', {}},
        {"abc", ',', {"abc"}},
        {"a,b", ',', {"a", "b"}},
        {"a,,b", ',', {"a", "", "b"}},
        {",a", ',', {"", "a"}},
        {"a,", ',', {"a", ""}},
        {",", ',', {"", ""}},
        {",,", ',', {"", "", ""}},
        {"$GPRMC,1*6A\r\n$GPGGA,2*00\r\n", '$', {"", "GPRMC,1*6A\r\n", "GPGGA,2*00\r\n"}},
        {"RMC,1$GPGGA", '$', {"RMC,1", "GPGGA"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" on '" + c.sep + "'");
        // A fresh list for each row, because stringSplit appends and would otherwise carry over
        // the fields of the row before.
        Fields out;
        stringSplit(c.text, c.sep, out);
        EXPECT_EQ(out, c.fields);
    }
}

TEST(StringSplit, KeepsWhatTheListAlreadyHeld)
{
    Fields out{"x", "y"};
    stringSplit("a,,b", ',', out);
    EXPECT_EQ(out, (Fields{"x", "y", "a", "", "b"}));
    stringSplit("", ',', out);
    // Two fields held at first plus three from "a,,b" make five; splitting empty text neither adds
    // a field nor clears the list.
    EXPECT_EQ(out.size(), 5u);
}

TEST(StringSplit, KeepsBytesOtherThanTheSeparatorAsTheyAre)
{
    // The explicit length of 6 keeps the embedded NUL and what follows it; built from the bare
    // literal, the string would end after "a".
    std::string text("a\0b,\r\n", 6);
    Fields out;
    stringSplit(text, ',', out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], std::string("a\0b", 3));
    EXPECT_EQ(out[1], "\r\n");
}

TEST(Dou2str, WritesSixSignificantDigitsInGeneralForm)
{
    // The rows sit on the edges of "%g" formatting. Rounding to six digits turns 179.99999999 into
    // "180", with trailing zeros dropped. Exponent form starts when the decimal exponent reaches 6
    // (1000000) or falls below -4 (0.00001), so 999999.4 and 0.0001 stay in plain form. Negative
    // zero keeps its sign.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {48.1173, "48.1173"},
        {11.0 + 31.0 / 60.0, "11.5167"},
        {-(11.0 + 31.0 / 60.0), "-11.5167"},
        {48.0 + 7.038 / 60.0, "48.1173"},
        {0.0, "0"},
        {-0.0, "-0"},
        {123.456789, "123.457"},
        {100.0, "100"},
        {179.99999999, "180"},
        {999999.4, "999999"},
        {1000000.0, "1e+06"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-153.052, "-153.052"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dou2str(c.value), c.text);
    }
}

// Lets a test change the time zone and the clock, both of which are process-wide, and puts them
// back afterwards.
class CurrentTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // An unset TZ and an empty one mean different things to libc, so whether it was set is
        // kept apart from its text.
        had_tz_ = tz != nullptr;
        if (tz)
            old_tz_ = tz;
    }
    void TearDown() override
    {
        clock_pinned = false;
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes libc take up the restored TZ; changing the environment alone need not alter the
        // zone already loaded.
        tzset();
    }
    static void use_zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    static void pin_clock(long seconds)
    {
        // The value is stored before the flag, so a reader that finds the clock pinned also finds
        // the new moment.
        pinned_seconds = seconds;
        clock_pinned = true;
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(CurrentTime, GivesTheTwentyFourCharacterStampWithoutANewline)
{
    // A one-digit day is padded with a space, which keeps the stamp at 24 characters. In POSIX
    // zone text a positive offset lies west of UTC, so under "EST5" second 0 falls at 19:00 on the
    // previous day.
    const struct {
        const char *tz;
        long seconds;
        const char *text;
    } cases[] = {
        {"UTC", 0, "Thu Jan  1 00:00:00 1970"},
        {"UTC", 1239184375, "Wed Apr  8 09:52:55 2009"},
        {"UTC", 1797909136, "Tue Dec 22 03:12:16 2026"},
        // POSIX zone text: three hours east of UTC, no zone database needed.
        {"EAT-3", 0, "Thu Jan  1 03:00:00 1970"},
        {"EST5", 0, "Wed Dec 31 19:00:00 1969"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.seconds));
        use_zone(c.tz);
        pin_clock(c.seconds);
        EXPECT_EQ(getCurrentTime(), c.text);
    }
}

TEST_F(CurrentTime, FollowsTheRealClock)
{
    use_zone("UTC");
    // The clock may tick while the stamp is made, so readings on both sides bound the seconds it
    // can show.
    time_t before = time(nullptr);
    std::string stamp = getCurrentTime();
    time_t after = time(nullptr);
    ASSERT_EQ(stamp.size(), 24u);
    tm t{};
    bool matched = false;
    // Tries each second from before to after and accepts a match with one of them; comparing with
    // a single reading would fail now and then at a second boundary.
    for (time_t s = before; s <= after && !matched; ++s) {
        char buf[64];
        gmtime_r(&s, &t);
        strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &t);
        matched = stamp == buf;
    }
    EXPECT_TRUE(matched) << stamp;
}

using SaveText = PositionLogTest;

TEST_F(SaveText, AppendsLinesInCallOrderAndEchoesEach)
{
    {
        // The inner block closes the stream, so the earlier line is on disk before the first
        // append.
        std::ofstream pre("test.txt");
        pre << "earlier line\n";
    }
    positions.saveText("first");
    positions.saveText("");
    positions.saveText("third: latitude = 1, longitude = 2");
    EXPECT_EQ(log_text(), "earlier line\nfirst\n\nthird: latitude = 1, longitude = 2\n");
    // The line already in the file is not echoed, and the empty text gives a bare newline in both
    // places.
    EXPECT_EQ(stdout_text(), "first\n\nthird: latitude = 1, longitude = 2\n");
    EXPECT_TRUE(vt::captured_syslog().empty());
}

TEST_F(SaveText, CreatesAMissingFile)
{
    ASSERT_FALSE(log_exists());
    positions.saveText("only");
    EXPECT_EQ(log_text(), "only\n");
}

// Root may write anywhere, so a directory in the file's place stands for a log that
// cannot be opened.
TEST_F(SaveText, ReportsTheFirstFailureOfEachStreakAndStillEchoes)
{
    EXPECT_FALSE(positions.failing()) << "failing before the first append";
    // Opening a directory for writing fails with EISDIR, the error 21 expected in the log below.
    ASSERT_EQ(mkdir("test.txt", 0755), 0);
    positions.saveText("lost 1");
    EXPECT_TRUE(positions.failing());
    positions.saveText("lost 2");
    ASSERT_EQ(rmdir("test.txt"), 0);
    positions.saveText("kept");
    EXPECT_FALSE(positions.failing());
    // The successful append created a regular file, which has to go before mkdir can take the name
    // again.
    ASSERT_EQ(unlink("test.txt"), 0);
    ASSERT_EQ(mkdir("test.txt", 0755), 0);
    positions.saveText("lost 3");
    EXPECT_TRUE(positions.failing());
    ASSERT_EQ(rmdir("test.txt"), 0);

    EXPECT_EQ(stdout_text(), "lost 1\nlost 2\nkept\nlost 3\n");
    auto logged = vt::captured_syslog();
    // Four calls but two reports: "lost 1" opens a streak that "lost 2" merely continues, "kept"
    // ends it, and "lost 3" opens another.
    ASSERT_EQ(logged.size(), 2u);
    for (const auto &e : logged) {
        EXPECT_EQ(e.priority, LOG_USER | LOG_ERR);
        EXPECT_EQ(e.text, "saveText, cannot append to test.txt, 21, Is a directory");
    }
    positions.saveText("kept again");
    EXPECT_FALSE(positions.failing());
    EXPECT_EQ(log_text(), "kept again\n");
    // Recovery is silent: the successful append clears failing() without adding a log entry.
    EXPECT_EQ(vt::captured_syslog().size(), 2u);
}

// Standard output a pipe nobody reads: the echoes that find it full are dropped, the file
// keeps every line, and the first echo that gets through again is followed by the count,
// once; a pipe read all along never gives a count.
TEST_F(SaveText, EchoesAPipeDropsWhileItIsFullAndCountsThemOnce)
{
    int pipe_fds[2];
    // Non-blocking mode belongs to the open pipe end, so the copy dup2 makes for standard output
    // shares it. Without it, a write to the full pipe, or a read from the empty one in drain,
    // would hang the test.
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    UniqueFd reader(pipe_fds[0]), writer(pipe_fds[1]);
    ASSERT_EQ(dup2(writer.get(), STDOUT_FILENO), STDOUT_FILENO);
    // Reads until the pipe is empty, where read() returns -1 rather than waiting, and hands back
    // what was queued.
    auto drain = [&] {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(reader.get(), buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        return got;
    };
    positions.saveText("read");
    EXPECT_EQ(drain(), "read\n");
    // Full to the last byte: writes of up to a pipe's atomic size then fail whole.
    const std::string block(4096, 'x');
    while (write(writer.get(), block.data(), block.size()) > 0) {
    }
    // Single bytes fill any room too small for a whole block.
    while (write(writer.get(), "x", 1) > 0) {
    }
    for (const char *lost : {"lost 1", "lost 2", "lost 3"})
        positions.saveText(lost);
    EXPECT_TRUE(vt::captured_syslog().empty()) << "a count while nothing got through";
    std::string held = drain();
    // Finding nothing but filler shows that no part of a lost line entered the pipe.
    EXPECT_EQ(held.find_first_not_of('x'), std::string::npos) << "a dropped echo went out";
    positions.saveText("back");
    positions.saveText("after");
    EXPECT_EQ(drain(), "back\nafter\n");

    EXPECT_EQ(log_text(), "read\nlost 1\nlost 2\nlost 3\nback\nafter\n");
    auto logged = vt::captured_syslog();
    // "back" gets through and brings the count of 3; "after" adds no second entry, so the count
    // starts afresh once reported.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].priority, LOG_USER | LOG_WARNING);
    EXPECT_EQ(logged[0].text, "saveText, 3 position echoes dropped, standard output was not read");
}

// A file size limit makes the kernel write part of a line and refuse the rest, as a
// full disk does.
class SaveTextCutShort : public PositionLogTest {
protected:
    // SIGXFSZ would by default end the process when a write passes the limit; ignored, it leaves
    // write() to fail with EFBIG. The saved limit must be read here before limit_files_to can use
    // it.
    void SetUp() override
    {
        PositionLogTest::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
        old_xfsz_ = signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override
    {
        // Lifted first, so that the default signal action does not return while the limit is still
        // in force.
        lift_limit();
        signal(SIGXFSZ, old_xfsz_);
        PositionLogTest::TearDown();
    }
    static void limit_files_to(rlim_t bytes)
    {
        // Changes the soft limit alone. Keeping the hard one lets an unprivileged process raise
        // the limit again.
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    static void lift_limit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    static rlimit saved_;
    void (*old_xfsz_)(int) = SIG_DFL;
};
rlimit SaveTextCutShort::saved_{};

TEST_F(SaveTextCutShort, ALineThatDoesNotFitWholeLeavesTheFileAsItWas)
{
    // Longer than the echoes on stdout, so the limit stops test.txt alone.
    std::string earlier;
    // The limit covers all files the process writes. At 54 bytes a line this stops at 75 lines,
    // 4050 bytes, while the five echoes below come to 330.
    while (earlier.size() < 4000)
        earlier += "Thu Jan  1 00:00:00 1970: latitude = 1, longitude = 2\n";
    {
        std::ofstream pre("test.txt");
        pre << earlier;
    }
    const std::string line = "Tue Dec 22 03:12:16 2026: latitude = 48.1173, longitude = 11.5167";
    std::string echoed;
    // The line is 65 bytes and its newline makes 66, so even the largest room, 65, is one byte
    // short.
    for (size_t room : {(size_t)0, (size_t)1, (size_t)10, line.size() - 1, line.size()}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
        limit_files_to(earlier.size() + room);
        positions.saveText(line);
        // The limit is lifted before the files are checked and the next round begins.
        lift_limit();
        echoed += line + "\n";
        // With room for 10 bytes the kernel can accept the start of the line, yet the file must
        // end up at its earlier length.
        EXPECT_EQ(log_text(), earlier);
        EXPECT_EQ(stdout_text(), echoed);
    }
    auto logged = vt::captured_syslog();
    // No append succeeded between the five rounds, so they form a single streak with one report,
    // error 27 being EFBIG.
    ASSERT_EQ(logged.size(), 1u) << "one line for the streak";
    EXPECT_EQ(logged[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(logged[0].text, "saveText, cannot append to test.txt, 27, File too large");

    // Room again: the next line follows the earlier ones, not a fragment.
    positions.saveText(line);
    EXPECT_EQ(log_text(), earlier + line + "\n");
    EXPECT_EQ(vt::captured_syslog().size(), 1u);
}

} // namespace
