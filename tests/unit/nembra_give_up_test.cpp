// Calls given up at their time limit: nothing the library had under way for them may stay
// open or reach the adapter later. They go to the session bus, whose address names a
// socket of the test's own (see bus_environment.h): a listener that takes nobody, or a
// relay to the unit tests' bus that stops reading on demand. No receive loop of another
// test connects there.
#include <gtest/gtest.h>
#include <nembra.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter_call.h"
#include "bus_environment.h"
#include "peers.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

namespace {

int session_call(const char *method)
{
    return vt::adapter_call(method, nullptr, DBUS_BUS_SESSION);
}

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

UniqueFd listen_at(const std::string &path, int backlog)
{
    unlink(path.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = unix_address(path);
    if (!fd.valid() || bind(fd.get(), (sockaddr *)&addr, sizeof addr) != 0 ||
        listen(fd.get(), backlog) != 0)
        return UniqueFd();
    return fd;
}

UniqueFd connect_to(const std::string &path)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = unix_address(path);
    if (!fd.valid() || connect(fd.get(), (sockaddr *)&addr, sizeof addr) != 0)
        return UniqueFd();
    return fd;
}

bool readable(int fd, vt::Millis timeout)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, (int)timeout.count()) == 1;
}

// True once the peer of `fd` has closed its end, whatever it sent before.
bool closed_by_peer(int fd, vt::Millis timeout)
{
    char buf[4096];
    for (;;) {
        if (!readable(fd, timeout))
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

struct Socket {
    int fd;
    ino_t inode; // tells a socket apart from an earlier one with the same number
};

// Sockets of this process whose peer is bound at `path`: the connections clients of this
// process made to a listener there.
std::vector<Socket> clients_of(const std::string &path)
{
    std::vector<Socket> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        sockaddr_un peer{};
        socklen_t len = sizeof peer;
        struct stat st {};
        if (e->d_name[0] != '.' && getpeername(fd, (sockaddr *)&peer, &len) == 0 &&
            peer.sun_family == AF_UNIX && len > offsetof(sockaddr_un, sun_path) &&
            path == peer.sun_path && fstat(fd, &st) == 0)
            out.push_back({fd, st.st_ino});
    }
    closedir(d);
    return out;
}

class NembraGiveUpSlow : public ::testing::Test {
protected:
    void TearDown() override { unlink(vt::unit_session_socket().c_str()); }
};

// The bus takes nobody (its listen queue is full), so the call gives up while its connect
// still waits; when the connect completes at last, nobody wants it, and it is closed.
TEST_F(NembraGiveUpSlow, AConnectionThatComesAfterItsCallerGaveUpIsClosed)
{
    const std::string path = vt::unit_session_socket();
    UniqueFd bus = listen_at(path, 0);
    ASSERT_TRUE(bus.valid());
    // The queue's one place, taken by a client with a name, told apart below.
    UniqueFd filler(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sa_family_t autobind = AF_UNIX;
    ASSERT_EQ(bind(filler.get(), (sockaddr *)&autobind, sizeof autobind), 0);
    sockaddr_un addr = unix_address(path);
    ASSERT_EQ(connect(filler.get(), (sockaddr *)&addr, sizeof addr), 0);
    {
        UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_NE(connect(probe.get(), (sockaddr *)&addr, sizeof addr), 0);
        ASSERT_EQ(errno, EAGAIN) << "the listen queue is not full";
    }

    EXPECT_EQ(session_call("powerup"), -1);
    EXPECT_STREQ(nb_last_error_name(), DBUS_ERROR_TIMEOUT);

    // Room in the queue: the connect the call began is taken next.
    UniqueFd late;
    while (!late.valid()) {
        ASSERT_TRUE(readable(bus.get(), 10000ms)) << "the connect never came";
        sockaddr_un from{};
        socklen_t len = sizeof from;
        UniqueFd conn(accept4(bus.get(), (sockaddr *)&from, &len, SOCK_CLOEXEC));
        ASSERT_TRUE(conn.valid());
        if (len <= sizeof(sa_family_t))
            late = std::move(conn);
    }
    EXPECT_TRUE(closed_by_peer(late.get(), 10000ms)) << "the late connection was kept open";
}

// Between the library's connection and the unit tests' bus: passes bytes both ways, and
// while held reads nothing from the library, whose writes then fill its socket.
class Relay {
public:
    Relay(std::string path, std::string upstream)
        : path_(std::move(path)), upstream_(std::move(upstream))
    {
        listener_ = listen_at(path_, 8);
        int p[2];
        if (listener_.valid() && pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_r_.reset(p[0]);
            wake_w_.reset(p[1]);
            thread_ = std::thread([this] { run(); });
        }
    }
    ~Relay()
    {
        stop_ = true;
        wake();
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return thread_.joinable(); }
    // Returns once the relay works as asked: when holding, it reads nothing more.
    void hold(bool on)
    {
        std::unique_lock<std::mutex> lock(mu_);
        held_ = on;
        wake();
        applied_cv_.wait(lock, [&] { return applied_ == on; });
    }

private:
    struct Pair {
        UniqueFd client, bus;
    };

    void wake() { (void)!write(wake_w_.get(), "x", 1); }

    // Passes what `from` has; false once either end is gone.
    static bool pass(int from, int to)
    {
        char buf[65536];
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            return true;
        for (ssize_t done = 0; n > 0 && done < n;) {
            ssize_t w = write(to, buf + done, (size_t)(n - done));
            if (w <= 0)
                return false;
            done += w;
        }
        return n > 0;
    }

    void run()
    {
        std::vector<Pair> pairs;
        while (!stop_) {
            bool held;
            {
                std::lock_guard<std::mutex> lock(mu_);
                held = applied_ = held_;
            }
            applied_cv_.notify_all();
            std::vector<pollfd> fds{{wake_r_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            for (auto &p : pairs) {
                fds.push_back({p.client.get(), (short)(held ? 0 : POLLIN), 0});
                fds.push_back({p.bus.get(), POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            char drop[64];
            while (read(wake_r_.get(), drop, sizeof drop) > 0) {
            }
            std::vector<Pair> alive;
            for (size_t i = 0; i < pairs.size(); ++i) {
                const short c = fds[2 + 2 * i].revents, b = fds[3 + 2 * i].revents;
                const short ready = POLLIN | POLLHUP | POLLERR;
                bool up = true;
                if (!held && (c & ready))
                    up = pass(pairs[i].client.get(), pairs[i].bus.get());
                if (up && (b & ready))
                    up = pass(pairs[i].bus.get(), pairs[i].client.get());
                if (up)
                    alive.push_back(std::move(pairs[i]));
            }
            pairs = std::move(alive);
            if (fds[1].revents & POLLIN) {
                UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                UniqueFd bus = connect_to(upstream_);
                if (client.valid() && bus.valid())
                    pairs.push_back({std::move(client), std::move(bus)});
            }
        }
    }

    std::string path_, upstream_;
    UniqueFd listener_, wake_r_, wake_w_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable applied_cv_;
    bool held_ = false, applied_ = false;
    std::thread thread_;
};

// Fills the socket `fd` with whole signals, each written in one piece or not at all, until
// it takes no more; false if one was cut.
bool fill_with_signals(int fd)
{
    DBusMessage *sig = dbus_message_new_signal("/", "com.example.Filler", "filler");
    if (!sig)
        return false;
    dbus_message_set_serial(sig, 0x7f000000);
    char *data = nullptr;
    int len = 0;
    bool ok = dbus_message_marshal(sig, &data, &len);
    dbus_message_unref(sig);
    int sent = 0;
    while (ok) {
        ssize_t n = send(fd, data, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = errno == EAGAIN && sent > 0;
            break;
        }
        ok = n == len;
        ++sent;
    }
    dbus_free(data);
    return ok;
}

// A call that could not be written by its time limit is taken back with its connection:
// it must not reach the adapter once the bus reads again, after its caller was told it
// failed.
TEST_F(NembraGiveUpSlow, ACallThatCouldNotBeWrittenInTimeNeverArrives)
{
    ASSERT_TRUE(vt::unit_bus_up());
    vt::AdapterSim adapter;
    ASSERT_TRUE(adapter.start());
    const std::string path = vt::unit_session_socket();
    std::string bus_address = vt::unit_bus().address();
    Relay relay(path, bus_address.substr(std::strlen("unix:path=")));
    ASSERT_TRUE(relay.ok());
    // Left from earlier connections at this path, if any.
    const std::vector<Socket> before = clients_of(path);
    ASSERT_EQ(session_call("powerup"), 0);
    ASSERT_TRUE(adapter.wait_call("powerup"));
    std::vector<int> library;
    for (const Socket &s : clients_of(path))
        if (std::none_of(before.begin(), before.end(),
                         [&](const Socket &b) { return b.inode == s.inode; }))
            library.push_back(s.fd);
    ASSERT_EQ(library.size(), 1u) << "the library's one connection to the relay";

    relay.hold(true);
    // Between calls, so the library writes nothing meanwhile and the stream stays whole.
    ASSERT_TRUE(fill_with_signals(library[0]));
    EXPECT_EQ(session_call("powerdown"), -1);
    EXPECT_STREQ(nb_last_error_name(), DBUS_ERROR_NO_REPLY);
    relay.hold(false);

    // A call kept queued would go out ahead of the next on the same connection.
    EXPECT_EQ(session_call("powerup"), 0);
    ASSERT_TRUE(adapter.wait_call("powerup", 5000ms, 2));
    EXPECT_EQ(adapter.calls("powerdown"), 0) << "the call given up reached the adapter";
}

} // namespace
