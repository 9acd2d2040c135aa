// The local socket helpers and the LCS relay, in-process, with syslog captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "SocketHandler.h"
#include "cescape.h"
#include "process.h"
#include "sandbox.h"
#include "syslog_capture.h"

using namespace std::chrono_literals;

namespace {

// Runs the local socket helpers and gpsd_send_cmd() against real Unix sockets and judges them by
// their results, the bytes exchanged, the descriptors left open and the captured syslog lines. The
// tests build on one another: first the address, then the client and server calls that use it,
// then the relay, which connects to a fixed abstract name. Captured lines accumulate across the
// process, so the log is cleared before a test counts them. The relay tests answer from a server
// thread, which has to be joined before a test reads the recorded request.
const SocketNamespace kAbstract = SOCKET_NAMESPACE_ABSTRACT;
const SocketNamespace kFilesystem = SOCKET_NAMESPACE_FILESYSTEM;
// The address builder is expected to refuse this value, and the client and server calls to fail
// with it.
const SocketNamespace kNamespace2 = static_cast<SocketNamespace>(2);
// A socket type the kernel refuses. It stays within four bits: user-mode emulation passes
// on only those, so a larger number could reach the kernel as a real type.
const int kNoSuchType = 15;

// The count covers the whole process, so comparing before and after a call is only valid while no
// other thread opens or closes descriptors.
int open_fds() { return vt::open_descriptors(getpid()); }

// A failed client or server call: its entry line, then exactly the one error line.
void expect_entry_then_error(const char *function, const std::string &line)
{
    auto logs = vt::captured_syslog();
    // The caller must clear the log right before the call under test; a line left from earlier
    // would break the count of two.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].priority, LOG_USER | LOG_INFO);
    EXPECT_EQ(logs[0].text, std::string("enter function ") + function);
    EXPECT_EQ(logs[1].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(logs[1].text, line);
}

// Abstract names are shared by every process of a network namespace: keep ours apart.
std::string own_name(const std::string &what)
{
    return "vesk-unit-" + std::to_string(getpid()) + "-" + what;
}

int count_logged(int priority, const std::string &text)
{
    int n = 0;
    // Whole lines are compared, so "... faild" does not also count the "... faild, try again..."
    // lines.
    for (const auto &c : vt::captured_syslog())
        n += c.priority == priority && c.text == text;
    return n;
}

bool logged(int priority, const std::string &text) { return count_logged(priority, text) > 0; }

int int_option(int fd, int option)
{
    // -1 can't be mistaken for a socket type or for a 0 or 1 flag.
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, option, &v, &len) == 0 ? v : -1;
}

// ---- socket_make_sockaddr_un ----

struct AddressCase {
    const char *what;
    std::string name;
    SocketNamespace ns;
    int result;
    // Two bytes of family, the name, and one NUL, which leads an abstract name and ends a path:
    // "GNSS_LCS_SERVER" gives 2 + 1 + 15 = 18.
    socklen_t alen;
};

TEST(SockaddrUn, BuildsTheAddressOrRefusesIt)
{
    // sun_path has 108 bytes and one goes to the NUL, so 107 is the longest name that fits and 108
    // the shortest that does not.
    const std::string n107(107, 'a'), n108(108, 'b');
    const AddressCase cases[] = {
        {"the LCS server's name", "GNSS_LCS_SERVER", kAbstract, 0, 18},
        {"a socket path", "/run/lcs.sock", kFilesystem, 0, 16},
        {"107 bytes, abstract", n107, kAbstract, 0, 110},
        {"107 bytes, filesystem", n107, kFilesystem, 0, 110},
        {"108 bytes, abstract", n108, kAbstract, -1, 0},
        {"108 bytes, filesystem", n108, kFilesystem, -1, 0},
        {"namespace 2", "GNSS_LCS_SERVER", kNamespace2, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sockaddr_un addr;
        // The nonzero fill exposes each byte the function fails to write, in the success and the
        // failure case alike.
        memset(&addr, 0xa5, sizeof addr);
        // A value no address length reaches, so a write to alen on failure is noticed.
        const socklen_t untouched = 4242;
        socklen_t alen = untouched;
        ASSERT_EQ(socket_make_sockaddr_un(c.name.c_str(), c.ns, &addr, &alen), c.result);

        char expected_path[sizeof addr.sun_path] = {};
        if (c.result == 0) {
            EXPECT_EQ(addr.sun_family, AF_UNIX);
            EXPECT_EQ(alen, c.alen);
            // An abstract name starts at index 1, behind its NUL; a path starts at index 0. The
            // whole array is compared, so the bytes after the name must be zero as well.
            memcpy(expected_path + (c.ns == kAbstract ? 1 : 0), c.name.data(), c.name.size());
            EXPECT_EQ(0, memcmp(addr.sun_path, expected_path, sizeof expected_path));
        } else {
            EXPECT_EQ(alen, untouched);
            // A refused address is still cleared, although its length is left alone.
            sockaddr_un zero;
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(0, memcmp(&addr, &zero, sizeof addr)) << "not zero-filled";
        }
    }
}

TEST(SockaddrUn, LongestNamesReallyBindAndConnect)
{
    std::string dir = vt::make_temp_dir("vesk-unit-");
    ASSERT_FALSE(dir.empty());
    // The prefix varies with the digits of the process id, so the padding is computed to reach
    // exactly 107 bytes.
    std::string abstract_name = own_name("") + std::string(107 - own_name("").size(), 'x');
    // The slash takes one byte: a directory name of 22 bytes leaves room for 84 of the y's.
    std::string path = dir + "/" + std::string(107 - dir.size() - 1, 'y');
    const std::pair<std::string, SocketNamespace> names[] = {{abstract_name, kAbstract},
                                                             {path, kFilesystem}};
    for (const auto &[name, ns] : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(name.size(), 107u);
        int server = socket_local_server(name.c_str(), ns, SOCK_STREAM);
        ASSERT_GE(server, 0);
        // A Unix stream connect finishes once it is queued on the listener, so no accept is needed
        // here.
        int client = socket_local_client(name.c_str(), ns, SOCK_STREAM);
        EXPECT_GE(client, 0);
        close(client);
        close(server);
    }
    vt::remove_tree(dir);
}

// ---- socket_local_client ----

struct ClientFailure {
    const char *what;
    std::string name;
    SocketNamespace ns;
    int type;
    const char *line;
};

TEST(LocalClient, FailsWithItsLineAndLeavesNoDescriptorOpen)
{
    // The cases fail at different steps: connecting, building the address and creating the socket.
    // Each step has its own log line.
    const ClientFailure cases[] = {
        {"nobody listens", own_name("nobody"), kAbstract, SOCK_STREAM, "Failed to connect"},
        {"no such socket file", "/nonexistent/lcs.sock", kFilesystem, SOCK_STREAM,
         "Failed to connect"},
        {"namespace 2", own_name("ns2"), kNamespace2, SOCK_STREAM, "Failed to make sockaddr_un"},
        {"name too long", std::string(108, 'n'), kAbstract, SOCK_STREAM,
         "Failed to make sockaddr_un"},
        {"no such socket type", own_name("type"), kAbstract, kNoSuchType, "Failed to call socket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vt::clear_syslog();
        int before = open_fds();
        EXPECT_EQ(socket_local_client(c.name.c_str(), c.ns, c.type), -1);
        // A connect can only fail once the socket exists, so this shows that the error path closes
        // it again.
        EXPECT_EQ(open_fds(), before);
        expect_entry_then_error("socket_local_client", c.line);
    }
}

// ---- socket_local_server ----

TEST(LocalServer, ReplacesAStaleSocketFile)
{
    std::string dir = vt::make_temp_dir("vesk-unit-");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/lcs.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());

    // A server that ended without removing its file leaves a socket nobody listens on.
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(old, (sockaddr *)&addr, sizeof addr), 0);
    close(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    // A control: an ordinary bind must fail on the leftover file, or the server's success below
    // would prove nothing about replacing it.
    int plain = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_NE(bind(plain, (sockaddr *)&addr, sizeof addr), 0) << "the file is not in the way";
    close(plain);

    int server = socket_local_server(path.c_str(), kFilesystem, SOCK_STREAM);
    ASSERT_GE(server, 0);
    int client = socket_local_client(path.c_str(), kFilesystem, SOCK_STREAM);
    ASSERT_GE(client, 0);
    // Accepting the client shows that the path now leads to the new server's socket.
    int conn = accept(server, nullptr, nullptr);
    EXPECT_GE(conn, 0);
    close(conn);
    close(client);
    close(server);
    vt::remove_tree(dir);
}

struct ServerType {
    const char *what;
    int type;
    // What SO_TYPE reports: the base type, without the SOCK_CLOEXEC and SOCK_NONBLOCK flags that
    // may be part of the requested type.
    int so_type;
    bool listening;
    bool cloexec;
};

TEST(LocalServer, ListensOnlyForStreamTypes)
{
    // Flags must not hide a stream type from the decision to listen. Sequenced packet sockets
    // could listen as well, but the helper is expected to leave them merely bound.
    const ServerType cases[] = {
        {"stream", SOCK_STREAM, SOCK_STREAM, true, false},
        {"stream, close-on-exec", SOCK_STREAM | SOCK_CLOEXEC, SOCK_STREAM, true, true},
        {"stream, non-blocking", SOCK_STREAM | SOCK_NONBLOCK, SOCK_STREAM, true, false},
        {"datagram", SOCK_DGRAM, SOCK_DGRAM, false, false},
        {"sequenced packets", SOCK_SEQPACKET, SOCK_SEQPACKET, false, false},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = own_name("type" + std::to_string(i++));
        int fd = socket_local_server(name.c_str(), kAbstract, c.type);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(int_option(fd, SO_TYPE), c.so_type);
        EXPECT_EQ(int_option(fd, SO_ACCEPTCONN), c.listening ? 1 : 0);
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, c.cloexec);

        sockaddr_un bound{};
        socklen_t len = sizeof bound;
        ASSERT_EQ(getsockname(fd, (sockaddr *)&bound, &len), 0);
        // The length is part of an abstract name: binding with the full structure size would add
        // trailing NULs to it, and clients using the short form would not find the server.
        EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(std::string(bound.sun_path + 1, name.size()), name);
        close(fd);
    }
}

struct ServerFailure {
    const char *what;
    std::string name;
    SocketNamespace ns;
    int type;
    // For a failed bind the line also carries the errno text, so these cases pin down the reason
    // as well.
    const char *line;
};

TEST(LocalServer, FailsWithItsLineAndLeavesNoDescriptorOpen)
{
    std::string taken = own_name("taken");
    // Stays open through the loop, since an abstract name is free again as soon as its socket
    // closes. Its own log lines are gone by the time a case is checked, because each case clears
    // the log.
    int holder = socket_local_server(taken.c_str(), kAbstract, SOCK_STREAM);
    ASSERT_GE(holder, 0);
    const ServerFailure cases[] = {
        {"name in use", taken, kAbstract, SOCK_STREAM,
         "failed to bind, strerror(errno): Address already in use"},
        {"directory missing", "/nonexistent/dir/lcs.sock", kFilesystem, SOCK_STREAM,
         "failed to bind, strerror(errno): No such file or directory"},
        {"namespace 2", own_name("ns2"), kNamespace2, SOCK_STREAM, "Failed to make sockaddr_un"},
        {"no such socket type", own_name("type"), kAbstract, kNoSuchType, "Failed to call socket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vt::clear_syslog();
        int before = open_fds();
        EXPECT_EQ(socket_local_server(c.name.c_str(), c.ns, c.type), -1);
        EXPECT_EQ(open_fds(), before);
        expect_entry_then_error("socket_local_server", c.line);
    }
    close(holder);
}

// ---- gpsd_send_cmd ----

const char kLcsName[] = "GNSS_LCS_SERVER";

// The relay's server name is fixed, so each test takes a network namespace of its own,
// where the name is free whatever else runs on the machine.
class LcsRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the calling thread moves to the new namespace. The server thread is started later
        // from this one and inherits it, so both ends see the same abstract names.
        if (unshare(CLONE_NEWNET) != 0)
            VT_CANNOT_RUN("needs a private network namespace (root): " << strerror(errno));
        vt::clear_syslog();
    }
    void TearDown() override
    {
        // The hook goes first because it may refer to local variables of a test body that has
        // already ended.
        vt::on_syslog(nullptr);
        // The thread polls and accepts on listener_, so it has to end before that descriptor is
        // closed. Its waits are bounded, so the join returns even when no client came.
        if (server_.joinable())
            server_.join();
        if (listener_ >= 0)
            close(listener_);
    }

    void listen_now()
    {
        listener_ = socket_local_server(kLcsName, kAbstract, SOCK_STREAM | SOCK_CLOEXEC);
        // Set after listener_: the server thread reads the descriptor only once it has seen this
        // flag, which makes the plain int visible to it.
        listening_ = listener_ >= 0;
    }

    // Serves one connection once the listener exists: records the request, sends `reply`.
    void serve_once(const std::string &reply)
    {
        // The reply is copied because the caller's string may be gone before the thread uses it. A
        // previous server must be joined before the next call, as assigning to a std::thread that
        // is still joinable ends the program.
        server_ = std::thread([this, reply] {
            if (!vt::wait_until([&] { return listening_.load(); }, 5000ms))
                return;
            serving_ = true;
            // A blocked accept holds the lowest free descriptor already: wait for the
            // client first, so the relay's socket gets the number it would get alone.
            pollfd pfd{listener_, POLLIN, 0};
            if (poll(&pfd, 1, 5000) != 1)
                return;
            int conn = accept(listener_, nullptr, nullptr);
            if (conn < 0)
                return;
            // Bounded, so that a relay that never closes fails the test instead of hanging it.
            timeval limit{5, 0};
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buf[512];
            ssize_t n;
            // With a reply, the first chunk is taken as the request, answered, and the loop ends.
            // With an empty reply nothing is sent and reading goes on until the relay closes or
            // the time limit strikes.
            while ((n = read(conn, buf, sizeof buf)) > 0) {
                request_.append(buf, (size_t)n);
                if (!reply.empty()) {
                    (void)write(conn, reply.data(), reply.size());
                    break;
                }
            }
            close(conn);
        });
    }

    int listener_ = -1;
    std::atomic<bool> listening_{false};
    std::atomic<bool> serving_{false}; // the server thread is up, about to wait for a client
    std::thread server_;
    // Written by the server thread without a lock, so read or clear it only after the join.
    std::string request_;
};

TEST_F(LcsRelay, WithoutAServerTriesTenTimesAndLeavesTheReplyUntouched)
{
    char resq[256];
    // A nonzero fill, so that even a single terminating NUL written by the relay would be seen.
    memset(resq, 'Z', sizeof resq);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gpsd_send_cmd("ping", resq), -1);
    // Ten attempts with 10 ms each make 100 ms, so a pause follows the last attempt too.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "a 10 ms pause per attempt";
    EXPECT_EQ(std::string(resq, sizeof resq), std::string(256, 'Z'));

    EXPECT_EQ(count_logged(LOG_USER | LOG_DEBUG, "connect socket <GNSS_LCS_SERVER>..."), 1);
    EXPECT_EQ(count_logged(LOG_USER | LOG_INFO, "enter function socket_local_client"), 10);
    EXPECT_EQ(count_logged(LOG_USER | LOG_ERR, "Failed to connect"), 10);
    // The tenth failure also logs "try again", and the final line comes on top of it: ten such
    // lines, then one without the suffix.
    EXPECT_EQ(count_logged(LOG_USER | LOG_ERR, "connect <GNSS_LCS_SERVER> faild, try again..."),
              10);
    EXPECT_EQ(count_logged(LOG_USER | LOG_ERR, "connect <GNSS_LCS_SERVER> faild"), 1);
    EXPECT_EQ(vt::captured_syslog().back().text, "connect <GNSS_LCS_SERVER> faild");
}

TEST_F(LcsRelay, ConnectsOnTheAttemptAfterTheServerAppears)
{
    // The server starts listening the moment the first attempt is reported failed.
    std::atomic<bool> once{false};
    // The listener opens on the first failure report, so the second attempt finds it: two client
    // entries, one "try again" line and no final failure. The flag keeps a later report from
    // opening a second listener.
    vt::on_syslog([&](const vt::Captured &c) {
        if (c.text == "connect <GNSS_LCS_SERVER> faild, try again..." && !once.exchange(true))
            listen_now();
    });
    // Started before the relay call, because that call blocks this thread; the server waits until
    // listening_ is set.
    serve_once("ok");
    char resq[256] = {};
    EXPECT_EQ(gpsd_send_cmd("ping", resq), 0);
    EXPECT_STREQ(resq, "ok");
    EXPECT_EQ(count_logged(LOG_USER | LOG_INFO, "enter function socket_local_client"), 2);
    EXPECT_EQ(count_logged(LOG_USER | LOG_ERR, "connect <GNSS_LCS_SERVER> faild, try again..."),
              1);
    EXPECT_EQ(count_logged(LOG_USER | LOG_ERR, "connect <GNSS_LCS_SERVER> faild"), 0);
    EXPECT_TRUE(logged(LOG_USER | LOG_DEBUG, "connect <GNSS_LCS_SERVER> success"));
    EXPECT_TRUE(logged(LOG_USER | LOG_DEBUG, "send <ping> to <GNSS_LCS_SERVER>..."));
    EXPECT_TRUE(logged(LOG_USER | LOG_DEBUG, "send cmd success! resq = ok"));
}

TEST_F(LcsRelay, DescriptorZeroIsAConnectionLikeAnyOther)
{
    listen_now();
    ASSERT_TRUE(listening_);
    serve_once("ok");
    // Only the relay may take descriptor 0: a thread that starts or ends can open one for
    // a moment (the sanitizer runtime probes memory through a pipe as a thread ends), so
    // the server thread is up before 0 is freed and gone before 0 is looked at.
    ASSERT_TRUE(vt::wait_until([&] { return serving_.load(); }, 5000ms));
    // The copy takes another number, so standard input can be put back after the test.
    int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    // A new descriptor gets the lowest free number, so the relay's socket becomes 0, which a check
    // such as "fd > 0" would take for a failure. No assertion may return between here and the
    // dup2, or the process would go on without its standard input.
    close(STDIN_FILENO);
    char resq[256] = {};
    int result = gpsd_send_cmd("ping", resq);
    server_.join();
    // Has to be looked at before dup2 fills descriptor 0 again.
    bool zero_closed = fcntl(STDIN_FILENO, F_GETFD) < 0;
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);

    EXPECT_EQ(result, 0);
    EXPECT_STREQ(resq, "ok");
    EXPECT_TRUE(zero_closed) << "the relay's connection was not descriptor 0 or stayed open";
    EXPECT_EQ(count_logged(LOG_USER | LOG_INFO, "enter function socket_local_client"), 1);
}

TEST_F(LcsRelay, AnEmptyRequestIsAFailedSendAndNothingIsRead)
{
    listen_now();
    ASSERT_TRUE(listening_);
    // The empty reply makes the server read until the relay closes, so request_ would show any
    // byte that was sent.
    serve_once("");
    char resq[256];
    memset(resq, 'Z', sizeof resq);
    int before = open_fds();
    // The result is 0 although the send failed; the log line is what tells the two apart. The
    // relay tests see -1 only when no connection was made.
    EXPECT_EQ(gpsd_send_cmd("", resq), 0);
    EXPECT_EQ(std::string(resq, sizeof resq), std::string(256, 'Z'));
    EXPECT_TRUE(logged(LOG_USER | LOG_ERR, "send cmd failed"));
    EXPECT_EQ(vt::captured_syslog().back().text, "send cmd failed");
    server_.join(); // it ends when the relay has closed its end
    EXPECT_EQ(request_, "");
    // Counted after the join, because the server's accepted connection belongs to the same process
    // and would be included.
    EXPECT_EQ(open_fds(), before);
}

// The log line shows the request escaped; the server gets it byte for byte.
TEST_F(LcsRelay, LogsTheRequestEscapedAndSendsItAsItCame)
{
    // Control bytes and 0x7f become \xHH, and so does the backslash, which keeps a real one
    // distinct from an escape. Printable text such as "[2J" stays. The last case grows from 127 to
    // 508 characters and must still be logged whole.
    const std::pair<std::string, std::string> cases[] = {
        {"ping\r\n", "ping\\x0d\\x0a"},
        {"a\\b\x7f\x1b[2J", "a\\x5cb\\x7f\\x1b[2J"},
        {std::string(127, '\n'), [] {
             std::string s;
             for (int i = 0; i < 127; ++i)
                 s += "\\x0a";
             return s;
         }()},
    };
    // One listener serves all the cases; only the server thread is started anew for each.
    listen_now();
    ASSERT_TRUE(listening_);
    for (const auto &[request, shown] : cases) {
        SCOPED_TRACE(sim::c_escape(request));
        vt::clear_syslog();
        // The server appends to request_, so the text of the case before has to go. That case's
        // thread is already joined.
        request_.clear();
        serve_once("ok");
        char resq[256] = {};
        EXPECT_EQ(gpsd_send_cmd(request.c_str(), resq), 0);
        server_.join();
        // Both sides are escaped so that a mismatch prints readably.
        EXPECT_EQ(sim::c_escape(request_), sim::c_escape(request));
        std::string send_line = "send <" + shown + "> to <GNSS_LCS_SERVER>...";
        EXPECT_EQ(count_logged(LOG_USER | LOG_DEBUG, send_line), 1);
        EXPECT_TRUE(logged(LOG_USER | LOG_DEBUG, "send cmd success! resq = ok"));
    }
}

TEST_F(LcsRelay, StoresAtMost254ReplyBytes)
{
    listen_now();
    ASSERT_TRUE(listening_);
    serve_once(std::string(300, 'r'));
    char resq[256] = {}; // the caller's zero fill ends the reply text
    EXPECT_EQ(gpsd_send_cmd("abc", resq), 0);
    // Of the 300 bytes sent, 254 are stored at indexes 0 to 253; the last two bytes keep the
    // caller's zeros.
    EXPECT_EQ(std::string(resq, sizeof resq), std::string(254, 'r') + std::string(2, '\0'));
    server_.join();
    // The request arrives without a terminating NUL or line end added.
    EXPECT_EQ(request_, "abc");
}

} // namespace
