// Neighbours that stop reading: the log receiver (a real receiver process, stopped), and
// whoever holds vesk's standard output (a pipe, a paused terminal, a stream socket that
// nobody reads). vesk goes on: every position reaches test.txt, every PC command is
// answered, SIGTERM still powers down and ends it with 0; what could not be delivered is
// dropped and counted, and the count is logged once the neighbour reads again. And the
// odd standard outputs a vesk run by hand meets: none at all, a terminal it is a
// background job of.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "feed_fixture.h"
#include "pc_link.h"
#include "peers.h"
#include "proc_stats.h"
#include "sandbox.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

namespace {

const std::string start_ok = vt::nul_padded("cmd:StartGPSLocation,status:ok\n");

std::string syslog_tail_bin()
{
    return vt::tool_path("VESK_SYSLOG_TAIL", VT_SYSLOG_TAIL_BIN);
}

// Fix number i, so that every line of a run differs.
vt::Position fix_position(int i)
{
    return {48 + (i % 60) / 60.0, 11 + (i / 60 % 60) / 60.0};
}

std::string fix_sentences(int from, int to)
{
    std::string out;
    char s[128];
    for (int i = from; i < to; ++i) {
        std::snprintf(s, sizeof s,
                      "$GPRMC,123519,A,48%02d.000,N,011%02d.000,E,0.1,0.0,230394,,,A*00\r\n",
                      i % 60, i / 60 % 60);
        out += s;
    }
    return out;
}

// Everything readable on `fd` now, without waiting.
std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

// The log receiver in a process of its own, in the place of the fixture's; null unless it
// printed a probe line sent to it. Its queue is the kernel's default of 10 datagrams, not
// the 512 a board's systemd sets, so that a short stop fills it for certain.
// Sends `text` to /dev/log until `tail` prints it: the tail is reading, and has read what
// its queue held before.
bool tail_got(vt::Process &tail, const std::string &text)
{
    const std::string line = "INFO  " + std::string(program_invocation_short_name) + ": " + text;
    bool got = vt::wait_until([&] {
        // Connected anew each time: glibc's connection may still be to the old socket.
        closelog();
        syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
        return tail.wait_line_prefix(line, 100ms);
    }, 10000ms);
    closelog();
    return got;
}

std::unique_ptr<vt::Process> start_log_tail()
{
    auto tail = std::make_unique<vt::Process>();
    // The tests stop it to stand for a stuck receiver: only they may let it go on.
    tail->own_group();
    if (!vt::set_log_queue(10))
        return nullptr;
    bool started = tail->start({syslog_tail_bin()});
    bool up = started && tail_got(*tail, "probe");
    // Its socket is made once it answers: the later ones get the board's queue again.
    vt::set_log_queue(512);
    return started && up ? std::move(tail) : nullptr;
}

int count_containing(const std::vector<std::string> &lines, const std::string &needle)
{
    return (int)std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(needle) != std::string::npos;
    });
}

// Waits until a line of `tail` contains `needle`.
bool shows(vt::Process &tail, const std::string &needle)
{
    return vt::wait_until([&] { return count_containing(tail.lines(), needle) > 0; }, 10000ms);
}

// The words that run vesk from a program of the tests' own (a shell, a launcher): the
// run prefix, and the emulator a cross-built vesk needs there, since that program is
// native.
std::vector<std::string> vesk_command()
{
    std::vector<std::string> argv;
    if (const char *prefix = std::getenv("VESK_RUN_PREFIX")) {
        std::istringstream words(prefix);
        for (std::string w; words >> w;)
            argv.push_back(w);
    }
    for (const std::string &w : vt::emulator())
        argv.push_back(w);
    argv.push_back(vt::vesk_bin());
    return argv;
}

// vesk in `workdir` through a shell that applies `redirections` to it.
std::unique_ptr<vt::Process> start_vesk_redirected(const std::string &redirections,
                                                   const std::string &workdir)
{
    std::vector<std::string> argv = {"/bin/bash", "-c", "exec \"$@\" " + redirections, "bash"};
    for (const std::string &w : vesk_command())
        argv.push_back(w);
    auto p = std::make_unique<vt::Process>();
    return p->start(argv, workdir) ? std::move(p) : nullptr;
}

// vesk in `workdir` with `out` as its standard output, through a shell that hands it on.
std::unique_ptr<vt::Process> start_vesk_on(const UniqueFd &out, const std::string &workdir)
{
    fcntl(out.get(), F_SETFD, 0);
    auto p = start_vesk_redirected(">&" + std::to_string(out.get()), workdir);
    fcntl(out.get(), F_SETFD, FD_CLOEXEC);
    return p;
}

enum class Stuck { log_receiver, pipe, terminal, stream_socket };

struct StuckCase {
    const char *name;
    Stuck kind;
};

void PrintTo(const StuckCase &c, std::ostream *os)
{
    *os << c.name;
}

class StuckNeighbour : public FeedTest, public ::testing::WithParamInterface<StuckCase> {
protected:
    void TearDown() override
    {
        if (tail_)
            tail_->signal(SIGCONT);
        own_vesk_.reset();
        tail_.reset();
        peer_.stop();
        FeedTest::TearDown();
    }

    Stuck kind() const { return GetParam().kind; }

    void start_tail()
    {
        // The fixture binds its receiver on first use: bound first, /dev/log then passes
        // to the tail, and vesk's start does not take it back.
        log();
        tail_ = start_log_tail();
        ASSERT_TRUE(tail_);
    }

    // Standard output for vesk that nobody reads: the test keeps the other end in
    // reader_, and vesk gets `out` through a shell that redirects it.
    void make_stdout(UniqueFd &out)
    {
        int fds[2];
        switch (kind()) {
        case Stuck::log_receiver:
            return;
        case Stuck::pipe:
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            reader_.reset(fds[0]);
            out.reset(fds[1]);
            fcntl(out.get(), F_SETPIPE_SZ, 4096);
            break;
        case Stuck::terminal: {
            reader_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
            ASSERT_TRUE(reader_.valid());
            ASSERT_EQ(grantpt(reader_.get()), 0);
            ASSERT_EQ(unlockpt(reader_.get()), 0);
            out.reset(open(ptsname(reader_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
            ASSERT_TRUE(out.valid());
            termios t{};
            ASSERT_EQ(tcgetattr(out.get(), &t), 0);
            cfmakeraw(&t);
            ASSERT_EQ(tcsetattr(out.get(), TCSANOW, &t), 0);
            // As ^S does: the terminal's output is suspended.
            ASSERT_EQ(tcflow(out.get(), TCOOFF), 0);
            terminal_.reset(dup(out.get()));
            break;
        }
        case Stuck::stream_socket: {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            reader_.reset(fds[0]);
            out.reset(fds[1]);
            int small = 4096;
            setsockopt(out.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(reader_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            break;
        }
        }
        fcntl(reader_.get(), F_SETFL, O_NONBLOCK);
    }

    void start_all()
    {
        // vesk is started here, not by the fixture: its log receiver must be up first.
        log();
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(peer_.listen());
        if (kind() == Stuck::log_receiver) {
            ASSERT_NO_FATAL_FAILURE(start_tail());
            ASSERT_TRUE(start_vesk());
            ASSERT_TRUE(tail_shows("vesk: vesk start accept"));
        } else {
            UniqueFd out;
            ASSERT_NO_FATAL_FAILURE(make_stdout(out));
            own_vesk_ = start_vesk_on(out, workdir());
            ASSERT_TRUE(own_vesk_);
            ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
        }
        ASSERT_TRUE(peer_.wait_connections(1, 10000ms));
    }

    bool tail_shows(const std::string &needle) { return shows(*tail_, needle); }
    vt::Process &daemon() { return own_vesk_ ? *own_vesk_ : vesk(); }

    void stick()
    {
        if (kind() == Stuck::log_receiver) {
            ASSERT_TRUE(tail_->signal(SIGSTOP));
            ASSERT_TRUE(vt::wait_until([&] { return vt::process_state(tail_->pid()) == 'T'; }));
        } else if (kind() == Stuck::terminal) {
            ASSERT_EQ(tcflow(terminal_.get(), TCOOFF), 0);
        }
    }

    // The neighbour reads again; what stdout held is returned.
    std::string unstick()
    {
        if (kind() == Stuck::log_receiver) {
            // Reading again once it has taken a line sent after the continue: vesk's
            // next line then finds room, and the count of the dropped ones follows it.
            tail_->signal(SIGCONT);
            EXPECT_TRUE(tail_got(*tail_, "continued")) << "the log receiver did not go on";
            return "";
        }
        if (kind() == Stuck::terminal)
            tcflow(terminal_.get(), TCOON);
        std::string held;
        vt::wait_until([&] {
            held += drain(reader_.get());
            return !held.empty() || kind() == Stuck::terminal;
        });
        return held;
    }

    // Fixes [next_, next_ + n) sent, with `requests` PC commands on the way; every one
    // must be answered and every fix appended.
    void feed_and_command(int n, int requests)
    {
        ASSERT_TRUE(peer_.send(fix_sentences(next_, next_ + n)));
        for (int i = next_; i < next_ + n; ++i)
            expected_.push_back(fix_position(i));
        next_ += n;
        for (int r = 0; r < requests; ++r) {
            vt::PcExchange ex = vt::pc_request("StartGPSLocation");
            ASSERT_EQ(ex.response, start_ok) << "request " << r;
            ASSERT_TRUE(ex.closed);
        }
        ASSERT_TRUE(vt::wait_until([&] { return file_lines().size() >= expected_.size(); },
                                   30000ms))
            << file_lines().size() << " of " << expected_.size() << " positions in test.txt";
        ASSERT_TRUE(adapter.wait_call("powerup", 10000ms, requests_done_ + requests));
        requests_done_ += requests;
    }

    // Waits for one of vesk's log texts starting with `prefix`, in whichever receiver
    // has vesk's log now.
    std::string wait_log_prefix(const std::string &prefix)
    {
        std::string found;
        vt::wait_until([&] {
            if (kind() == Stuck::log_receiver) {
                for (const auto &l : tail_->lines())
                    if (l.find("vesk: " + prefix) != std::string::npos)
                        found = l.substr(l.find("vesk: ") + 6);
            } else {
                for (const auto &t : log().texts())
                    if (t.rfind(prefix, 0) == 0)
                        found = t;
            }
            return !found.empty();
        }, 10000ms);
        return found;
    }

    vt::ScriptedGpsd peer_;
    std::unique_ptr<vt::Process> tail_, own_vesk_;
    UniqueFd reader_;
    UniqueFd terminal_; // the terminal's own side, for its flow control
    int next_ = 0;
    int requests_done_ = 0;
    std::vector<vt::Position> expected_;
};

TEST_P(StuckNeighbour, VeskGoesOnDropsWhatItCannotDeliverAndCountsIt)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_NO_FATAL_FAILURE(stick());
    // Many times what a stuck pipe, terminal or socket, or the log's queue, can hold.
    ASSERT_NO_FATAL_FAILURE(feed_and_command(1500, 20));
    const size_t before_resume = expected_.size();

    std::string held = unstick();
    // One more fix: its echo and its log lines go out, and after them the count.
    ASSERT_NO_FATAL_FAILURE(feed_and_command(1, 1));
    if (kind() == Stuck::log_receiver) {
        std::string count = wait_log_prefix("log, ");
        ASSERT_FALSE(count.empty()) << "no count of dropped log lines";
        unsigned long dropped = std::stoul(count.substr(5));
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(count, "log, " + std::to_string(dropped) +
                             " lines dropped, /dev/log was not read");
    } else {
        std::string count = wait_log_prefix("saveText, ");
        ASSERT_FALSE(count.empty()) << "no count of dropped echoes";
        unsigned long dropped = std::stoul(count.substr(10));
        EXPECT_EQ(count, "saveText, " + std::to_string(dropped) +
                             " position echoes dropped, standard output was not read");
        // The echoes that came are whole lines, of the first fixes and the last one.
        ASSERT_TRUE(vt::wait_until([&] {
            held += drain(reader_.get());
            return !held.empty() && held.back() == '\n' &&
                   held.find(vt::position_suffix(expected_.back())) != std::string::npos;
        })) << held;
        auto echoed = vt::recording_lines_of(held);
        ASSERT_FALSE(echoed.empty());
        EXPECT_EQ(dropped + echoed.size(), before_resume + 1) << "every echo sent or counted";
        for (size_t i = 0; i + 1 < echoed.size(); ++i)
            EXPECT_TRUE(vt::is_position_line(echoed[i], vt::position_suffix(expected_[i])))
                << echoed[i];
        EXPECT_TRUE(vt::is_position_line(echoed.back(), vt::position_suffix(expected_.back())));
    }

    // Stuck again, and the shutdown comes while it is.
    ASSERT_NO_FATAL_FAILURE(stick());
    ASSERT_NO_FATAL_FAILURE(feed_and_command(1500, 5));
    expect_positions(file_lines(), expected_);
    ASSERT_TRUE(daemon().signal(SIGTERM));
    int st = daemon().wait_exit(11000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_TRUE(adapter.wait_call("powerdown"));
}

INSTANTIATE_TEST_SUITE_P(Neighbours, StuckNeighbour,
                         ::testing::Values(StuckCase{"LogReceiverStopped", Stuck::log_receiver},
                                           StuckCase{"StdoutPipeFull", Stuck::pipe},
                                           StuckCase{"StdoutTerminalPaused", Stuck::terminal},
                                           StuckCase{"StdoutSocketUnread",
                                                     Stuck::stream_socket}),
                         [](const ::testing::TestParamInfo<StuckCase> &p) {
                             return std::string(p.param.name);
                         });

// A FIFO whose reader left before vesk's first position: the echo cannot have a
// descriptor of its own, so it is off, says so once, and the positions still go on.
class EchoOff : public FeedTest {};

TEST_F(EchoOff, StdoutWithoutAReaderTurnsTheEchoOffOnceAndPositionsGoOn)
{
    const std::string fifo = scratch() + "/stdout.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    UniqueFd out(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(out.valid());
    reader.reset();
    vt::ScriptedGpsd peer;
    ASSERT_TRUE(peer.listen());
    log(); // up before vesk, which the fixture does not start here
    auto daemon = start_vesk_on(out, workdir());
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(peer.wait_connections(1, 10000ms));
    ASSERT_TRUE(peer.send(fix_sentences(0, 3)));
    ASSERT_TRUE(vt::wait_until([&] { return file_lines().size() >= 3; }, 10000ms));
    expect_positions(file_lines(), {fix_position(0), fix_position(1), fix_position(2)});
    const std::string off = "saveText, cannot echo on standard output, 6, No such device or address";
    EXPECT_TRUE(log().wait_for(off));
    EXPECT_EQ(log().count(off), 1);
    ASSERT_TRUE(daemon->signal(SIGTERM));
    int st = daemon->wait_exit(11000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

// A pipe whose reader goes after vesk's first echo: the writes that follow fail (EPIPE)
// and must not end vesk, which would be SIGPIPE's default.
TEST_F(EchoOff, AReaderGoneAfterTheFirstEchoCostsOnlyTheEchoes)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]), out(fds[1]);
    vt::ScriptedGpsd peer;
    ASSERT_TRUE(peer.listen());
    ASSERT_TRUE(adapter.start());
    log(); // up before vesk, which the fixture does not start here
    auto daemon = start_vesk_on(out, workdir());
    ASSERT_TRUE(daemon);
    out.reset();
    ASSERT_TRUE(peer.wait_connections(1, 10000ms));
    ASSERT_TRUE(peer.send(fix_sentences(0, 1)));
    std::string echoed;
    char buf[512];
    while (echoed.find('\n') == std::string::npos) {
        pollfd p{reader.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no echo came";
        ssize_t n = read(reader.get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << "the echo's pipe closed";
        echoed.append(buf, (size_t)n);
    }
    EXPECT_TRUE(vt::is_position_line(echoed.substr(0, echoed.size() - 1),
                                     vt::position_suffix(fix_position(0))))
        << echoed;
    reader.reset();

    // The second fix's echo fails; the third is appended only if vesk lived through it.
    ASSERT_TRUE(peer.send(fix_sentences(1, 3)));
    ASSERT_TRUE(vt::wait_until([&] { return file_lines().size() >= 3 || !daemon->running(); },
                               10000ms));
    ASSERT_TRUE(daemon->running()) << "status " << daemon->wait_exit(0ms);
    expect_positions(file_lines(), {fix_position(0), fix_position(1), fix_position(2)});
    EXPECT_EQ(vt::pc_request("StartGPSLocation").response, start_ok);
    ASSERT_TRUE(daemon->signal(SIGTERM));
    int st = daemon->wait_exit(11000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_TRUE(adapter.wait_call("powerdown"));
}

// Started without some of descriptors 0 to 2 (`vesk >&-`): each is held on /dev/null, so
// neither the log's socket nor a later one (gpsd's, a PC's) takes its place, and no
// position echo becomes a record in the log.
struct ClosedCase {
    const char *name;
    const char *redirections;
    std::vector<int> closed;
};

void PrintTo(const ClosedCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClosedDescriptors : public FeedTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptors, AreHeldOnDevNullAndNoEchoReachesTheLog)
{
    vt::ScriptedGpsd peer;
    ASSERT_TRUE(peer.listen());
    ASSERT_TRUE(adapter.start());
    log(); // up before vesk, which the fixture does not start here
    auto daemon = start_vesk_redirected(GetParam().redirections, workdir());
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    ASSERT_TRUE(peer.wait_connections(1, 10000ms));
    ASSERT_TRUE(peer.send(fix_sentences(0, 5)));
    ASSERT_TRUE(vt::wait_until([&] { return file_lines().size() >= 5; }, 10000ms));
    vt::PcExchange ex = vt::pc_request("StartGPSLocation");
    EXPECT_EQ(ex.response, start_ok);
    for (int fd : GetParam().closed) {
        std::string link = "/proc/" + std::to_string(daemon->pid()) + "/fd/" + std::to_string(fd);
        char target[256] = {};
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
    ASSERT_TRUE(daemon->signal(SIGTERM));
    int st = daemon->wait_exit(11000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    ASSERT_TRUE(log().caught_up());

    expect_positions(file_lines(), {fix_position(0), fix_position(1), fix_position(2),
                                    fix_position(3), fix_position(4)});
    EXPECT_EQ(log().unparsed(), std::vector<std::string>{}) << "records without a header";
    EXPECT_TRUE(log().find("sig_handler received signal 15, loop be set false."));
}

INSTANTIATE_TEST_SUITE_P(
    Started, ClosedDescriptors,
    ::testing::Values(ClosedCase{"WithoutStdout", ">&-", {1}},
                      ClosedCase{"WithoutStdin", "<&-", {0}},
                      ClosedCase{"WithoutAnyOfTheThree", "<&- >&- 2>&-", {0, 1, 2}}),
    [](const ::testing::TestParamInfo<ClosedCase> &p) { return std::string(p.param.name); });

std::string background_job_bin()
{
    return vt::tool_path("VESK_BACKGROUND_JOB", VT_BACKGROUND_JOB_BIN);
}

// vesk run by hand as a background job (`vesk &`) on a terminal set with `stty tostop`:
// its echoes must never stop it. The terminal is a real pty, vesk's process group not
// its foreground one.
class BackgroundJob : public FeedTest {
protected:
    void TearDown() override
    {
        // A stopped vesk would take no SIGTERM: whatever the test saw, it ends here.
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        job_.reset();
        peer_.stop();
        FeedTest::TearDown();
    }

    vt::ScriptedGpsd peer_;
    std::unique_ptr<vt::Process> job_;
    UniqueFd terminal_;
    pid_t pid_ = -1;
};

TEST_F(BackgroundJob, OnATerminalWithTostopVeskIsNeverStoppedByItsEcho)
{
    terminal_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal_.valid());
    ASSERT_EQ(grantpt(terminal_.get()), 0);
    ASSERT_EQ(unlockpt(terminal_.get()), 0);
    fcntl(terminal_.get(), F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(peer_.listen());
    ASSERT_TRUE(adapter.start());
    log();
    std::vector<std::string> argv = {background_job_bin(), ptsname(terminal_.get())};
    for (const std::string &w : vesk_command())
        argv.push_back(w);
    job_ = std::make_unique<vt::Process>();
    ASSERT_TRUE(job_->start(argv, workdir()));
    ASSERT_TRUE(job_->wait_line_prefix("pid ", 10000ms));
    pid_ = (pid_t)std::stoi(job_->lines()[0].substr(4));
    ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    // The setting the fault needs: vesk in the background of a TOSTOP terminal.
    termios t{};
    ASSERT_EQ(tcgetattr(terminal_.get(), &t), 0);
    ASSERT_TRUE(t.c_lflag & TOSTOP);
    ASSERT_NE(tcgetpgrp(terminal_.get()), getpgid(pid_));

    ASSERT_TRUE(peer_.wait_connections(1, 10000ms));
    ASSERT_TRUE(peer_.send(fix_sentences(0, 10)));
    ASSERT_TRUE(vt::wait_until([&] { return file_lines().size() >= 10; }, 10000ms))
        << file_lines().size() << " of 10 fixes in test.txt; vesk state "
        << vt::process_state(pid_);
    for (int r = 0; r < 3; ++r) {
        vt::PcExchange ex = vt::pc_request("StartGPSLocation");
        EXPECT_EQ(ex.response, start_ok) << "request " << r;
    }
    // SIGTTOU ignored, the kernel lets a background job's output through: the echoes
    // are on the terminal.
    std::string shown;
    EXPECT_TRUE(vt::wait_until([&] {
        shown += drain(terminal_.get());
        return shown.find(vt::position_suffix(fix_position(9))) != std::string::npos;
    })) << shown;
    EXPECT_NE(vt::process_state(pid_), 'T');
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    ASSERT_TRUE(job_->wait_line_prefix("exit ", 11000ms)) << "vesk state " << vt::process_state(pid_);
    std::string exit_line = job_->lines().back();
    int st = std::stoi(exit_line.substr(5));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << exit_line;
    pid_ = -1;
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    std::vector<vt::Position> expected;
    for (int i = 0; i < 10; ++i)
        expected.push_back(fix_position(i));
    expect_positions(file_lines(), expected);
}

// The fault loop: the log receiver stopped and continued again and again under PC
// commands and a 10 Hz feed through Debian's gpsd. Each stop lasts until fixes have gone
// on without it, each continue until vesk's count of dropped lines has come.
class StuckLogSlow : public FeedTest {
protected:
    void TearDown() override
    {
        stop_pc_ = true;
        if (pc_.joinable())
            pc_.join();
        if (tail_)
            tail_->signal(SIGCONT);
        tail_.reset();
        FeedTest::TearDown();
    }
    void run_pc_load()
    {
        pc_ = std::thread([this] {
            while (!stop_pc_) {
                vt::PcExchange ex = vt::pc_request("StartGPSLocation");
                ++sent_;
                answered_ += ex.closed && ex.response == start_ok;
            }
        });
    }

    bool tail_shows(const std::string &needle) { return shows(*tail_, needle); }

    std::unique_ptr<vt::Process> tail_;
    std::thread pc_;
    std::atomic<bool> stop_pc_{false};
    std::atomic<int> sent_{0}, answered_{0};
};

TEST_F(StuckLogSlow, StoppedAndContinuedUnderLoadVeskLosesNoFixAndItsLogResumes)
{
    const char count_text[] = " lines dropped, /dev/log was not read";
    const int cycles = 6;
    ASSERT_TRUE(adapter.start());
    log(); // bound before the tail, which then takes /dev/log over
    ASSERT_TRUE(tail_ = start_log_tail());
    ASSERT_TRUE(receiver.start({"--rate", "10", "--epochs", "150", "--echo", "--hold"}));
    ASSERT_TRUE(gpsd->start()) << "see " << gpsd->log_path();
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(vt::wait_until(
        [&] { return count_containing(tail_->lines(), "$GPRMC,") > 0; }, 10000ms));
    ASSERT_TRUE(tail_shows("vesk: vesk start accept"));
    receiver.go();
    run_pc_load();

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(tail_->signal(SIGSTOP));
        ASSERT_TRUE(vt::wait_until([&] { return vt::process_state(tail_->pid()) == 'T'; }));
        size_t before = positions().size();
        ASSERT_TRUE(wait_positions(before + 5, 10000ms)) << "the feed stopped with the log";
        int answered = answered_;
        ASSERT_TRUE(vt::wait_until([&] { return answered_ >= answered + 3; }, 10000ms))
            << "PC commands stopped with the log";
        ASSERT_TRUE(tail_->signal(SIGCONT));
        ASSERT_TRUE(vt::wait_until(
            [&] { return count_containing(tail_->lines(), count_text) >= cycle; }, 10000ms))
            << "vesk's log did not resume with its count";
    }
    ASSERT_TRUE(receiver.wait_done(60000ms));
    stop_pc_ = true;
    pc_.join();
    auto expected = vt::valid_rmc_positions(receiver.sent());
    ASSERT_TRUE(wait_positions(expected.size(), 10000ms));

    EXPECT_EQ(answered_.load(), sent_.load()) << "every PC command answered";
    // A receiver that reads slower than PC commands come drops lines too, and says so.
    EXPECT_GE(count_containing(tail_->lines(), count_text), cycles) << "a count per stop";
    expect_positions(positions(), expected);
    EXPECT_EQ(file_lines(), positions()) << "every fix in test.txt, once";
    std::printf("stops: %d, fixes: %zu, PC commands answered: %d\n", cycles, expected.size(),
                answered_.load());

    ASSERT_TRUE(vesk().signal(SIGINT));
    int st = vesk().wait_exit(11000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_TRUE(tail_shows("vesk: sig_handler received signal 2, loop be set false."))
        << "the log is back for good";
}

} // namespace
