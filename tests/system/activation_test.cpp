// The PC command port handed over by a service manager (LISTEN_FDS, descriptor 3): vesk
// serves it instead of binding its own, checks what it is given, and a PC that connects
// while no vesk runs is answered by the next one.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lcs_sim.h"
#include "notify_socket.h"
#include "pc_link.h"
#include "system_fixture.h"
#include "unique_fd.h"

using namespace std::chrono_literals;
using vt::nul_padded;

namespace {

// A vesk built with libsystemd takes the socket; one without it binds its own.
constexpr bool vesk_takes_sockets = vt::vesk_takes_sockets;
const std::string kShutdownLine = "sig_handler received signal 2, loop be set false.";

using vt::exited_zero;

struct SocketShape {
    int family = AF_INET;
    int type = SOCK_STREAM;
    int port = vt::kPcPort; // 0: left unbound
    bool listening = true;
    int defer_s = 30;
};

// A socket as a socket unit makes it (ListenStream=0.0.0.0:7878, Backlog=4096,
// DeferAcceptSec=30), or an unfit one.
UniqueFd make_socket(const SocketShape &shape)
{
    UniqueFd fd(socket(shape.family, shape.type | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (shape.port) {
        int bound = -1;
        if (shape.family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)shape.port);
            bound = bind(fd.get(), (sockaddr *)&a, sizeof a);
        } else {
            // IPv6 alone, so that IPv4's port 7878 stays free for vesk's own bind.
            setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons((uint16_t)shape.port);
            bound = bind(fd.get(), (sockaddr *)&a, sizeof a);
        }
        if (bound < 0)
            fd.reset();
    }
    if (shape.family == AF_UNIX) {
        // An address of the kernel's choice in the abstract namespace, so that it listens.
        sa_family_t family = AF_UNIX;
        if (bind(fd.get(), (sockaddr *)&family, sizeof family) < 0)
            fd.reset();
    }
    if (fd.valid() && shape.defer_s > 0 && shape.type == SOCK_STREAM && shape.family != AF_UNIX)
        setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &shape.defer_s, sizeof shape.defer_s);
    if (fd.valid() && shape.listening && listen(fd.get(), 4096) < 0)
        fd.reset();
    return fd;
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}


class Activation : public vt::SystemTest {
protected:
    void TearDown() override
    {
        lcs.stop();
        vt::SystemTest::TearDown();
    }

    // vesk with `fds` handed over, up to its accept loop (the n-th of this test).
    bool start_handed(std::vector<int> fds, int nth = 1,
                      const std::vector<std::string> &env = {})
    {
        hand_over_to_vesk(std::move(fds));
        return start_vesk({}, env) && log().wait_for("vesk start accept", 10000ms, nth);
    }
    bool stop_vesk()
    {
        return vesk().signal(SIGINT) && exited_zero(vesk().wait_exit(15000ms));
    }
    void expect_exchange(const std::string &request, const std::string &response)
    {
        auto x = vt::pc_request(request);
        EXPECT_TRUE(x.connected);
        EXPECT_EQ(x.response, nul_padded(response)) << request;
    }

    vt::LcsSim lcs;
};

TEST_F(Activation, ServesTheSocketHandedOverAndBindsNoneOfItsOwn)
{
    UniqueFd port = make_socket({});
    ASSERT_TRUE(port.valid());
    ASSERT_TRUE(adapter.start());
    hand_over_to_vesk({port.get()});
    ASSERT_TRUE(start_vesk());
    if (!vesk_takes_sockets) {
        // It says why the socket goes unserved, and gets the port once it is free.
        EXPECT_TRUE(log().wait_for("pc_request_handler, socket handed over not served (built "
                                   "without libsystemd): binding port 7878 itself"));
        EXPECT_TRUE(log().wait_for("bind error!"));
        port.reset();
        EXPECT_TRUE(log().wait_for("vesk start accept", 15000ms));
        expect_exchange("StartGPSLocation", "cmd:StartGPSLocation,status:ok\n");
        return;
    }
    ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    expect_exchange("StartGPSLocation", "cmd:StartGPSLocation,status:ok\n");
    // The test holds the port too: any bind of vesk's own would fail and say so.
    ASSERT_TRUE(log().caught_up());
    EXPECT_EQ(log().count("bind error!"), 0);
    EXPECT_EQ(log().count_prefix("pc_request_handler"), 0);
    auto fd_line = log().find("vesk server socket fd: 3\n");
    ASSERT_TRUE(fd_line.has_value());
    EXPECT_EQ(fd_line->level, LOG_DEBUG);
    EXPECT_EQ(log().find("vesk start accept")->level, LOG_ERR);
    EXPECT_EQ(inode_of("/proc/" + std::to_string(vesk().pid()) + "/fd/3"), inode_of(port.get()))
        << "vesk's descriptor 3 is not the socket handed over";
    EXPECT_TRUE(stop_vesk());
}

// A vesk built without libsystemd takes no socket (the test above): these are the
// built-with's.
#ifdef VT_HAVE_SYSTEMD
// The manager holds the port between two vesks: a PC that connects and sends while none
// runs waits in the listen queue and is answered by the next.
TEST_F(Activation, APcThatSendsWhileNoVeskRunsIsAnsweredByTheNext)
{
    UniqueFd port = make_socket({});
    ASSERT_TRUE(port.valid());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start());
    ASSERT_TRUE(start_handed({port.get()}));
    expect_exchange("ping", "pong\n");
    ASSERT_TRUE(stop_vesk());

    vt::PcConnection pc;
    ASSERT_TRUE(pc.connect()) << "refused while no vesk runs";
    ASSERT_TRUE(pc.send("ping"));
    ASSERT_TRUE(start_handed({port.get()}, 2));
    EXPECT_EQ(pc.read_all(10000ms), nul_padded("pong\n"));
    EXPECT_TRUE(pc.closed());
    EXPECT_TRUE(stop_vesk());
}

// A socket handed over without TCP_DEFER_ACCEPT brings connections before their request:
// vesk must give them the whole silence allowance, not the short grace of a deferred one.
TEST_F(Activation, ASocketWithoutDeferralGivesALatePcItsWholeAllowance)
{
    SocketShape shape;
    shape.defer_s = 0;
    UniqueFd port = make_socket(shape);
    ASSERT_TRUE(port.valid());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_handed({port.get()}));
    vt::PcConnection pc;
    ASSERT_TRUE(pc.connect());
    // Taken up at once, without its request. Then the PC stays silent for longer than the
    // 1 s grace that follows a deferred handover, watching its connection: it is late, not
    // gone, and vesk must not end it meanwhile.
    ASSERT_TRUE(log().wait_for("vesk accept 16"));
    EXPECT_FALSE(pc.readable(1500ms)) << "vesk ended the connection within the grace";
    ASSERT_TRUE(pc.send("EndGPSLocation"));
    EXPECT_EQ(pc.read_all(10000ms), nul_padded("cmd:EndGPSLocation,status:ok\n"));
    EXPECT_TRUE(stop_vesk());
}

#endif

// A request vesk took up when the shutdown began is answered before vesk ends; the
// shutdown's powerdown comes after it.
TEST_F(Activation, TheShutdownAnswersTheRequestBeingServed)
{
    UniqueFd port = make_socket({});
    ASSERT_TRUE(port.valid());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start("hang"));
    if (!vesk_takes_sockets)
        port.reset();
    ASSERT_TRUE(start_handed(vesk_takes_sockets ? std::vector<int>{port.get()} : std::vector<int>{}));
    vt::PcConnection pc;
    ASSERT_TRUE(pc.connect());
    ASSERT_TRUE(pc.send("position"));
    ASSERT_TRUE(lcs.wait_received("position"));
    ASSERT_TRUE(vesk().signal(SIGINT));
    ASSERT_TRUE(log().wait_for(kShutdownLine));
    // Without the wait the powerdown comes at once and vesk ends under the relay.
    EXPECT_FALSE(adapter.wait_call("powerdown", 1000ms)) << "powered down while serving";
    EXPECT_TRUE(vesk().running());
    ASSERT_TRUE(lcs.command("release"));
    EXPECT_EQ(pc.read_all(10000ms), nul_padded("\n")) << "cut off by the shutdown";
    EXPECT_TRUE(exited_zero(vesk().wait_exit(10000ms)));
    EXPECT_TRUE(adapter.wait_call("powerdown"));
}

// A relay that never ends holds the shutdown 10 s at most: then the receiver is powered
// down and vesk exits 0 as ever.
TEST_F(Activation, AHungRelayHoldsTheShutdownTenSecondsAtMostSlow)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(lcs.start("hang"));
    ASSERT_TRUE(start_vesk() && log().wait_for("vesk start accept", 10000ms));
    vt::PcConnection pc;
    ASSERT_TRUE(pc.connect());
    ASSERT_TRUE(pc.send("position"));
    ASSERT_TRUE(lcs.wait_received("position"));
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(vesk().signal(SIGINT));
    // Ends at all: a shutdown that waited for the relay would never end.
    EXPECT_TRUE(exited_zero(vesk().wait_exit(30000ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 9500ms)
        << "the shutdown did not wait for the request";
    EXPECT_TRUE(adapter.wait_call("powerdown"));
}

#ifdef VT_HAVE_SYSTEMD
// Whether process `pid` has the file of inode `ino` open.
bool holds(pid_t pid, ino_t ino)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd)
        if (inode_of(dir + std::to_string(fd)) == ino)
            return true;
    return false;
}

// What vesk is handed is outside input: anything but a listening IPv4 TCP socket on port
// 7878 is named in the log and left unserved, and vesk binds the port itself.
struct HandedCase {
    const char *name;
    std::function<std::vector<UniqueFd>()> make;
    std::vector<std::string> env;
    const char *line;   // the ERR line naming it, or null for none
    bool handed_served; // the handed socket is served (else vesk's own bind)
    // Descriptor 3 stays open: served, or of unknown count (LISTEN_FDS unreadable), so
    // left alone. Anything else is closed, so no PC waits in a queue vesk never reads.
    bool first_kept;
};

std::vector<UniqueFd> one(SocketShape shape)
{
    std::vector<UniqueFd> v;
    v.push_back(make_socket(shape));
    return v;
}

SocketShape shape_of(int family, int type, int port, bool listening)
{
    SocketShape s;
    s.family = family;
    s.type = type;
    s.port = port;
    s.listening = listening;
    return s;
}

std::vector<UniqueFd> a_pipe()
{
    int p[2];
    std::vector<UniqueFd> v;
    if (pipe2(p, O_CLOEXEC) == 0) {
        v.emplace_back(p[0]);
        v.emplace_back(p[1]);
    }
    v.resize(1);
    return v;
}

std::vector<UniqueFd> two_sockets()
{
    std::vector<UniqueFd> v = one({});
    v.push_back(make_socket(shape_of(AF_INET, SOCK_STREAM, 7879, true)));
    return v;
}

const std::string kNotServed = "pc_request_handler, socket handed over not served (";

TEST_F(Activation, AnUnfitSocketIsNamedAndVeskBindsThePortItself)
{
    const std::vector<HandedCase> cases = {
        {"UDP", [] { return one(shape_of(AF_INET, SOCK_DGRAM, 7878, false)); }, {},
         "not a TCP stream", false, false},
        {"IPv6", [] { return one(shape_of(AF_INET6, SOCK_STREAM, 7878, true)); }, {},
         "not IPv4", false, false},
        {"local stream socket", [] { return one(shape_of(AF_UNIX, SOCK_STREAM, 0, true)); }, {},
         "not IPv4", false, false},
        {"not listening", [] { return one(shape_of(AF_INET, SOCK_STREAM, 0, false)); }, {},
         "not listening", false, false},
        {"another port", [] { return one(shape_of(AF_INET, SOCK_STREAM, 7879, true)); }, {},
         "not on port 7878", false, false},
        {"a pipe", a_pipe, {}, "not a socket", false, false},
        {"malformed LISTEN_FDS", [] { return one(shape_of(AF_INET, SOCK_STREAM, 0, false)); },
         {"LISTEN_FDS=one"}, "LISTEN_FDS or LISTEN_PID malformed", false, true},
        // Meant for another process: not vesk's to judge, so not a word.
        {"another process's", [] { return std::vector<UniqueFd>(); },
         {"LISTEN_PID=1", "LISTEN_FDS=1"}, nullptr, false, false},
        {"two sockets", two_sockets, {}, nullptr, true, true},
    };
    ASSERT_TRUE(adapter.start());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UniqueFd> fds = c.make();
        std::vector<int> raw;
        for (auto &f : fds) {
            ASSERT_TRUE(f.valid());
            raw.push_back(f.get());
        }
        log().clear();
        hand_over_to_vesk(raw);
        ASSERT_TRUE(start_vesk({}, c.env));
        ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
        expect_exchange("StartGPSLocation", "cmd:StartGPSLocation,status:ok\n");
        ASSERT_TRUE(log().caught_up());
        EXPECT_EQ(log().count("bind error!"), 0);
        if (c.line) {
            auto e = log().find(kNotServed + c.line + "): binding port 7878 itself");
            ASSERT_TRUE(e.has_value()) << ::testing::PrintToString(log().texts());
            EXPECT_EQ(e->level, LOG_ERR);
        }
        int named = log().count_prefix(kNotServed);
        EXPECT_EQ(named, c.line ? 1 : 0);
        for (size_t i = 0; i < raw.size(); ++i)
            EXPECT_EQ(holds(vesk().pid(), inode_of(raw[i])), c.first_kept && i == 0) << i;
        if (c.handed_served) {
            EXPECT_EQ(inode_of("/proc/" + std::to_string(vesk().pid()) + "/fd/3"), inode_of(raw[0]));
            auto extra = log().find("pc_request_handler, 1 more sockets handed over, not served");
            ASSERT_TRUE(extra.has_value());
            EXPECT_EQ(extra->level, LOG_WARNING);
        }
        EXPECT_TRUE(stop_vesk());
    }
}

#endif

} // namespace
