/*
 * Collects what vesk produces in a feed test, from its standard output, its log messages and
 * test.txt in the work directory, and compares positions with the expected ones. The waiting
 * helpers poll until enough output is there; the others read what has arrived so far.
 */
#include "feed_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

bool FeedTest::vesk_ended()
{
    if (!vesk().signal(SIGTERM))
        return false;
    int st = vesk().wait_exit(vt::Millis(15000));
    // The status is checked before the rest is waited for. After true, standard output has ended
    // and the log lines sent before the barrier are in, so both can be compared in full.
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && vesk().wait_stdout_end() &&
           log().caught_up();
}

std::vector<std::string> FeedTest::file_lines() const
{
    return vt::recording_lines(workdir() + "/test.txt");
}

bool FeedTest::file_exists() const
{
    return access((workdir() + "/test.txt").c_str(), F_OK) == 0;
}

bool FeedTest::wait_positions(size_t n, vt::Millis timeout)
{
    // Extra lines also satisfy this; expect_positions() is what checks the exact number.
    return vt::wait_until([&] { return vesk().lines().size() >= n; }, timeout);
}

bool FeedTest::wait_log_containing(const std::string &needle, vt::Millis timeout)
{
    return vt::wait_until(
        [&] {
            auto t = log().texts();
            return std::any_of(t.begin(), t.end(), [&](const std::string &s) {
                return s.find(needle) != std::string::npos;
            });
        },
        timeout);
}

std::vector<std::string> FeedTest::logged_chunks()
{
    std::vector<std::string> out;
    for (const auto &t : log().texts()) {
        if (t.rfind(data_type_prefix, 0) != 0)
            continue;
        size_t eq = t.find(" report_buf=");
        // The marker is 12 characters long, so " report_buf=$GPRMC," yields "$GPRMC,". Messages
        // without it are left out.
        if (eq != std::string::npos)
            out.push_back(t.substr(eq + 12));
    }
    return out;
}


void FeedTest::expect_positions(const std::vector<std::string> &lines,
                                const std::vector<vt::Position> &expected)
{
    // Equal sizes keep expected[i] in range below. A mismatch leaves only this function, not the
    // calling test.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(vt::is_position_line(lines[i], vt::position_suffix(expected[i])))
            << "line " << i << ": " << lines[i] << "\n  expected"
            << vt::position_suffix(expected[i]);
}
