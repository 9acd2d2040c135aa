#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "proc_stats.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

// What a process that a test stops meets when the group holding the test loses its last
// link to the session, as ctest's group does when the shell that started it ends: the
// kernel sends SIGHUP and SIGCONT to the group's stopped members. The group is built
// here as it is under ctest: a creator (the test's place) whose parent has left the
// session, and a leader whose parent is in it; the leader's exit orphans the group.
struct OrphanCase {
    const char *name;
    bool own_group;
    bool stays_stopped;
};

void PrintTo(const OrphanCase &c, std::ostream *os)
{
    *os << c.name;
}

class OrphanedGroup : public ::testing::TestWithParam<OrphanCase> {};

bool write_all(int fd, const std::string &s)
{
    return write(fd, s.data(), s.size()) == (ssize_t)s.size();
}

std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// In the creator: the stopped child, started as the tests start theirs; reports its own
// pid and, once it is stopped, the child's (0 when it could not be), then waits to be
// killed.
[[noreturn]] void run_creator(bool own_group, int report)
{
    vt::Process child;
    if (own_group)
        child.own_group();
    bool stopped =
        child.start({"/bin/sleep", "1000"}) && child.signal(SIGSTOP) &&
        vt::wait_until([&] { return vt::process_state(child.pid()) == 'T'; }, 10000ms);
    write_all(report, std::to_string(getpid()) + " " +
                          std::to_string(stopped ? child.pid() : 0) + "\n");
    for (;;)
        pause();
}

// The session's leader: forks the group's leader, whose child forks the creator and exits
// at once, so that the creator's parent is the namespace's init, outside this session.
// The group leader exits when `release` reaches its end; then the leader reports "gone".
[[noreturn]] void run_session(bool own_group, int report, int release)
{
    if (setsid() < 0)
        _exit(1);
    pid_t leader = fork();
    if (leader == 0) {
        setpgid(0, 0);
        pid_t middle = fork();
        if (middle == 0) {
            if (fork() == 0)
                run_creator(own_group, report);
            _exit(0);
        }
        waitpid(middle, nullptr, 0);
        char c;
        while (read(release, &c, 1) > 0) {
        }
        _exit(0);
    }
    close(release);
    int st = 0;
    waitpid(leader, &st, 0);
    write_all(report, "gone\n");
    for (;;)
        pause();
}

TEST_P(OrphanedGroup, AStoppedProcessStaysStoppedOnlyInAGroupOfItsOwn)
{
    const OrphanCase &c = GetParam();
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    pid_t session = fork();
    if (session == 0) {
        close(report[0]);
        close(release[1]);
        run_session(c.own_group, report[1], release[0]);
    }
    ASSERT_GT(session, 0);
    close(report[1]);
    close(release[0]);
    int creator = 0, child = 0;
    std::sscanf(read_line(report[0]).c_str(), "%d %d", &creator, &child);

    close(release[1]); // the group's leader exits
    bool gone = read_line(report[0]) == "gone";
    // The creator's group is orphaned by now, and its stopped members signalled.
    char state = child > 0 ? vt::process_state(child) : '?';
    for (pid_t p : {(pid_t)child, (pid_t)creator, -session})
        if (p != 0)
            kill(p, SIGKILL);
    waitpid(session, nullptr, 0);
    close(report[0]);
    ASSERT_GT(child, 0) << "the creator could not stop its child";
    ASSERT_TRUE(gone);
    if (c.stays_stopped)
        EXPECT_EQ(state, 'T') << "the stopped child ran on";
    else
        EXPECT_NE(state, 'T') << "the group was not orphaned: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(Groups, OrphanedGroup,
                         ::testing::Values(OrphanCase{"OwnGroup", true, true},
                                           OrphanCase{"CreatorsGroup", false, false}),
                         [](const ::testing::TestParamInfo<OrphanCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
