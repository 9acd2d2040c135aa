// The PC's session kept in the runtime directory ($RUNTIME_DIRECTORY) across a restart:
// a vesk that finds StartGPSLocation kept powers the receiver up once, before it serves
// any PC; anything else found there, or no directory at all, resumes nothing.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "pc_link.h"
#include "system_fixture.h"
#include "unique_fd.h"

using namespace std::chrono_literals;
using vt::nul_padded;

namespace {

const std::string kResumed = "pc_session, StartGPSLocation kept, receiver powered up";
const std::string kStartOk = "cmd:StartGPSLocation,status:ok\n";
const std::string kEndOk = "cmd:EndGPSLocation,status:ok\n";

using vt::exited_zero;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out.flush());
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A listening socket on port 7878 as the service manager keeps one across restarts.
UniqueFd manager_socket()
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(vt::kPcPort);
    if (bind(fd.get(), (sockaddr *)&a, sizeof a) < 0 || listen(fd.get(), 64) < 0)
        fd.reset();
    return fd;
}

class Session : public vt::SystemTest {
protected:
    void SetUp() override
    {
        vt::SystemTest::SetUp();
        run_dir = scratch() + "/run";
        ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
        kept = run_dir + "/pc-session";
    }

    bool start_serving(const std::vector<std::string> &env, int nth = 1)
    {
        return start_vesk({}, env) && log().wait_for("vesk start accept", 10000ms, nth);
    }
    std::vector<std::string> in_run_dir() const { return {"RUNTIME_DIRECTORY=" + run_dir}; }
    // Stops vesk and waits for its powerdown: every call it made before is in the
    // adapter's record by then.
    void stop_vesk(int powerdowns)
    {
        ASSERT_TRUE(vesk().signal(SIGINT));
        EXPECT_TRUE(exited_zero(vesk().wait_exit(15000ms)));
        ASSERT_TRUE(adapter.wait_call("powerdown", 5000ms, powerdowns));
    }
    void expect_exchange(const std::string &request, const std::string &response)
    {
        EXPECT_EQ(vt::pc_request(request).response, nul_padded(response)) << request;
    }
    // The adapter's power calls in the order it got them.
    std::vector<std::string> power_calls() const
    {
        std::vector<std::string> out;
        for (const auto &l : adapter.lines())
            if (l == "call powerup" || l == "call powerdown")
                out.push_back(l.substr(5));
        return out;
    }

    std::string run_dir, kept;
};

// Start, restart, stop: the kept command follows the PC, is written only when it changes,
// and a restart resumes it before the PC's own queued command is served.
TEST_F(Session, AKeptStartPowersUpOnceBeforeAnyPcIsServed)
{
    vt::NotifySocket manager{"session"};
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> env = in_run_dir();
    env.push_back("NOTIFY_SOCKET=" + manager.address());
    // The manager's socket, when this vesk takes one: a PC can then queue a command
    // while no vesk runs.
    UniqueFd port = vt::vesk_takes_sockets ? manager_socket() : UniqueFd();
    std::vector<int> handed;
    if (port.valid())
        handed.push_back(port.get());
    ASSERT_EQ(port.valid(), vt::vesk_takes_sockets);
    ASSERT_TRUE(adapter.start());
    hand_over_to_vesk(handed);
    ASSERT_TRUE(start_serving(env));
    EXPECT_EQ(inode_of(kept), 0u) << "a session kept before any PC sent one";
    expect_exchange("StartGPSLocation", kStartOk);
    EXPECT_EQ(read_file(kept), "StartGPSLocation\n");
    struct stat first {};
    ASSERT_EQ(stat(kept.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    // The same command again changes nothing kept: not written again (a rename would
    // give a new inode).
    expect_exchange("please startgpslocation now", kStartOk);
    EXPECT_EQ(inode_of(kept), first.st_ino);
    stop_vesk(1);
    EXPECT_EQ(read_file(kept), "StartGPSLocation\n") << "the shutdown changed what is kept";

    // A PC sends EndGPSLocation while no vesk runs and waits in the manager's queue
    // (without a socket handed over, once the next vesk runs).
    vt::PcConnection pc;
    if (port.valid()) {
        ASSERT_TRUE(pc.connect());
        ASSERT_TRUE(pc.send("EndGPSLocation"));
    }
    hand_over_to_vesk(handed);
    ASSERT_TRUE(start_serving(env, 2));
    if (port.valid())
        EXPECT_EQ(pc.read_all(10000ms), nul_padded(kEndOk));
    else
        expect_exchange("EndGPSLocation", kEndOk);
    stop_vesk(3);
    auto resumed = log().find(kResumed);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->level, LOG_INFO);
    EXPECT_EQ(log().count(kResumed), 1);
    // The first run's two commands and its shutdown; then resumed first, the PC's queued
    // command next, the shutdown's last.
    EXPECT_EQ(power_calls(), (std::vector<std::string>{"powerup", "powerup", "powerdown",
                                                       "powerup", "powerdown", "powerdown"}));
    EXPECT_EQ(read_file(kept), "EndGPSLocation\n");

    // The status line shows the resume until the PC's own power command.
    std::vector<std::string> statuses;
    for (std::string n; !(n = manager.next_status(300ms)).empty();)
        statuses.push_back(n);
    auto shows = [](const std::string &s) { return s.find("PC session resumed") != s.npos; };
    auto first_shown = std::find_if(statuses.begin(), statuses.end(), shows);
    ASSERT_NE(first_shown, statuses.end()) << ::testing::PrintToString(statuses);
    EXPECT_FALSE(shows(statuses.back())) << ::testing::PrintToString(statuses);

    // EndGPSLocation kept: the next start resumes nothing.
    hand_over_to_vesk(handed);
    ASSERT_TRUE(start_serving(env, 3));
    expect_exchange("ping", "\n");
    stop_vesk(4);
    EXPECT_EQ(log().count(kResumed), 1);
    EXPECT_EQ(adapter.calls("powerup"), 3);
}

// Run by hand there is no runtime directory: nothing is kept and nothing resumed.
TEST_F(Session, WithoutARuntimeDirectoryNothingIsKeptOrResumed)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving({}));
    expect_exchange("StartGPSLocation", kStartOk);
    stop_vesk(1);
    ASSERT_TRUE(start_serving({}, 2));
    expect_exchange("ping", "\n");
    stop_vesk(2);
    EXPECT_EQ(adapter.calls("powerup"), 1);
    EXPECT_EQ(log().count_prefix("pc_session"), 0);
    EXPECT_EQ(inode_of(workdir() + "/pc-session"), 0u);
    EXPECT_EQ(inode_of(run_dir + "/pc-session"), 0u);
}

// The directory and the file are outside input: only StartGPSLocation, exactly as vesk
// writes it, in vesk's own directory that nobody else can write, resumes a session.
struct KeptCase {
    const char *name;
    std::function<bool(const std::string &dir)> prepare; // makes dir/pc-session etc.
    std::function<std::string(const std::string &dir)> variable; // RUNTIME_DIRECTORY
    bool resumes;
    const char *line; // the warning that comes, or null
};

std::function<bool(const std::string &)> kept_text(const std::string &text)
{
    return [text](const std::string &dir) { return write_file(dir + "/pc-session", text); };
}
std::string the_dir(const std::string &dir) { return dir; }

const char kNotUnderstood[] = "pc_session, pc-session in the runtime directory not understood, nothing resumed";

TEST_F(Session, OnlyTheExactKeptStartInVesksOwnDirectoryResumes)
{
    const std::vector<KeptCase> cases = {
        {"StartGPSLocation", kept_text("StartGPSLocation\n"), the_dir, true, nullptr},
        {"EndGPSLocation", kept_text("EndGPSLocation\n"), the_dir, false, nullptr},
        {"nothing kept", [](const std::string &) { return true; }, the_dir, false, nullptr},
        {"lower case", kept_text("startgpslocation\n"), the_dir, false, kNotUnderstood},
        {"no line end", kept_text("StartGPSLocation"), the_dir, false, kNotUnderstood},
        {"twice", kept_text("StartGPSLocation\nStartGPSLocation\n"), the_dir, false, kNotUnderstood},
        {"with a NUL", kept_text(std::string("StartGPSLocation\n\0", 18)), the_dir, false,
         kNotUnderstood},
        {"empty", kept_text(""), the_dir, false, kNotUnderstood},
        {"a symlink to a kept start",
         [](const std::string &dir) {
             return write_file(dir + "/../elsewhere", "StartGPSLocation\n") &&
                    symlink("../elsewhere", (dir + "/pc-session").c_str()) == 0;
         },
         the_dir, false, kNotUnderstood},
        {"a FIFO", [](const std::string &dir) { return mkfifo((dir + "/pc-session").c_str(), 0600) == 0; },
         the_dir, false, kNotUnderstood},
        {"a directory writable by others",
         [](const std::string &dir) {
             return write_file(dir + "/pc-session", "StartGPSLocation\n") &&
                    chmod(dir.c_str(), 0777) == 0;
         },
         the_dir, false, "pc_session, runtime directory @ not used (writable by others): the PC's session is not kept"},
        {"another user's directory",
         [](const std::string &dir) {
             return write_file(dir + "/pc-session", "StartGPSLocation\n") &&
                    chown(dir.c_str(), 65534, 65534) == 0;
         },
         the_dir, false, "pc_session, runtime directory @ not used (not vesk's own): the PC's session is not kept"},
        {"a relative path", kept_text("StartGPSLocation\n"),
         [](const std::string &) { return std::string("run"); }, false,
         "pc_session, runtime directory run not used (not one absolute path): the PC's session is not kept"},
        {"two directories", kept_text("StartGPSLocation\n"),
         [](const std::string &dir) { return dir + ":" + dir; }, false,
         "pc_session, runtime directory @:@ not used (not one absolute path): the PC's session is not kept"},
        {"a symlink to the directory", kept_text("StartGPSLocation\n"),
         [](const std::string &dir) {
             std::string link = dir + "-link";
             return symlink(dir.c_str(), link.c_str()) == 0 ? link : std::string();
         },
         false, "pc_session, runtime directory @-link not used (Not a directory): the PC's session is not kept"},
        {"a name with control bytes", kept_text("StartGPSLocation\n"),
         [](const std::string &dir) { return dir + "\x1b[2J\n"; }, false,
         "pc_session, runtime directory @\\x1b[2J\\x0a not used (No such file or directory): the PC's session is not kept"},
    };
    ASSERT_TRUE(adapter.start());
    int starts = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = scratch() + "/case" + std::to_string(starts);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_TRUE(c.prepare(dir));
        std::string variable = c.variable(dir);
        ASSERT_FALSE(variable.empty());
        int powerups = adapter.calls("powerup");
        log().clear();
        ASSERT_TRUE(start_serving({"RUNTIME_DIRECTORY=" + variable}));
        expect_exchange("ping", "\n");
        stop_vesk(++starts);
        EXPECT_EQ(adapter.calls("powerup"), powerups + (c.resumes ? 1 : 0));
        EXPECT_EQ(log().count(kResumed), c.resumes ? 1 : 0);
        std::vector<std::string> warnings;
        for (const auto &e : log().entries())
            if (e.text.rfind("pc_session", 0) == 0 && e.text != kResumed) {
                EXPECT_EQ(e.level, LOG_WARNING) << e.text;
                warnings.push_back(e.text);
            }
        std::string want = c.line ? c.line : "";
        for (size_t at; (at = want.find('@')) != std::string::npos;)
            want.replace(at, 1, dir);
        EXPECT_EQ(warnings, c.line ? std::vector<std::string>{want} : std::vector<std::string>{});
    }
}

// A kept command that cannot be written is logged once per streak; the PC is answered as
// ever.
TEST_F(Session, AFailedKeepIsLoggedOncePerStreak)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_serving(in_run_dir()));
    // Gone under the open directory: nothing can be made in it.
    ASSERT_EQ(rmdir(run_dir.c_str()), 0);
    expect_exchange("StartGPSLocation", kStartOk);
    expect_exchange("EndGPSLocation", kEndOk);
    expect_exchange("StartGPSLocation", kStartOk);
    ASSERT_TRUE(log().caught_up());
    auto failed = log().find("pc_session, cannot keep StartGPSLocation, 2, No such file or directory");
    ASSERT_TRUE(failed.has_value()) << ::testing::PrintToString(log().texts());
    EXPECT_EQ(failed->level, LOG_ERR);
    EXPECT_EQ(log().count_prefix("pc_session, cannot keep"), 1);
    stop_vesk(2);
}

} // namespace
