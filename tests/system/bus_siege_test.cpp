// vesk's bus link under attack by another peer on the bus, or with the bus stuck: huge
// messages sent straight to its connections, a stopped bus whose listen queue is full.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bus_peer.h"
#include "emulator.h"
#include "pc_link.h"
#include "proc_stats.h"
#include "system_fixture.h"
#include "unique_fd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A sanitizer's allocator keeps freed memory on purpose (its quarantine), and glibc's
// settings do not reach it: what vesk gives back is measured in normal builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#else
constexpr bool kGlibcMalloc = true;
#endif

// A /proc/PID/status field in KiB; -1 when missing.
long status_kib(pid_t pid, const std::string &field)
{
    return vt::proc_field(vt::read_text("/proc/" + std::to_string(pid) + "/status"), field);
}

class BusSiege : public vt::SystemTest {
protected:
    void start_all()
    {
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(start_vesk());
        ASSERT_TRUE(wait_vesk_parked());
        ASSERT_TRUE(adapter.notify_until_answered(1));
    }

};

// Each one reaches both of vesk's connections in turn; the memory it took is given back.
TEST_F(BusSiege, HugeMessagesGiveTheirMemoryBack)
{
    start_all();
    vt::BusPeer attacker;
    ASSERT_TRUE(attacker.connect());
    std::vector<std::string> names = attacker.names_of(vesk().pid());
    ASSERT_EQ(names.size(), 2u) << "the receive loop's connection and the calls' one";
    long before = status_kib(vesk().pid(), "VmRSS");
    ASSERT_GT(before, 0);
    const std::string payload = "s:" + std::string(30u << 20, 'x');
    long peak = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        for (const auto &name : names)
            ASSERT_TRUE(attacker.signal("com.example.Forged", "huge", {payload}, name));
        // The bus has queued them for vesk before its answer to this.
        ASSERT_FALSE(attacker.owner_of("com.zelvori.gnssadapter").empty());
        ASSERT_TRUE(adapter.notify_until_answered(10 + i));
        peak = std::max(peak, status_kib(vesk().pid(), "VmHWM"));
    }
    long after = status_kib(vesk().pid(), "VmRSS");
    EXPECT_GE(peak - before, 30 * 1024L) << "the messages never reached vesk";
    // Under emulation the process measured is the emulator, whose own memory grows with
    // the code it has translated.
    if (kGlibcMalloc && vt::emulator().empty()) {
        // The adapter has the last answer when vesk sends it; the reply comes behind the
        // huge message on the calls' connection, which vesk may still be reading then.
        EXPECT_TRUE(vt::wait_until([&] {
            after = status_kib(vesk().pid(), "VmRSS");
            return after - before <= 1024L;
        }, 10000ms)) << "before " << before << " KiB, after " << after;
    }
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_after_kib", std::to_string(after));
    std::printf("VmRSS before %ld KiB, peak %ld KiB, after %ld KiB\n", before, peak, after);
}

// Connections queued on the stopped bus's socket until its listen queue is full: from then
// on a blocking connect waits for the bus to accept. Empty when the queue never filled.
std::vector<UniqueFd> fill_listen_queue(const std::string &address)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                  address.substr(std::strlen("unix:path=")).c_str());
    std::vector<UniqueFd> queued;
    for (int i = 0; i < 16000; ++i) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            break;
        if (connect(fd.get(), (sockaddr *)&addr, sizeof addr) != 0)
            return errno == EAGAIN ? std::move(queued) : std::vector<UniqueFd>{};
        queued.push_back(std::move(fd));
    }
    return {};
}

class BusSiegeSlow : public BusSiege {};

// No call has connected yet, so the next one must connect to a bus that takes nobody.
TEST_F(BusSiegeSlow, AFullListenQueueStillGivesErrorAndExitInTime)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());
    ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    vt::StoppedBus stopped(bus());
    ASSERT_TRUE(stopped.ok);
    std::vector<UniqueFd> queued = fill_listen_queue(bus().address());
    ASSERT_FALSE(queued.empty()) << "the listen queue never filled";

    auto asked = Clock::now();
    vt::PcExchange ex = vt::pc_request("StartGPSLocation", 20000ms);
    auto answered = Clock::now() - asked;
    EXPECT_EQ(ex.response, vt::nul_padded("cmd:StartGPSLocation,status:error\n"));
    EXPECT_LE(answered, 11500ms);
    EXPECT_GE(answered, 9000ms) << "gave up before its time";

    auto signalled = Clock::now();
    ASSERT_TRUE(vesk().signal(SIGINT));
    int st = vesk().wait_exit(20000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_LE(Clock::now() - signalled, 11500ms);
    for (const char *method : {"powerup", "powerdown"})
        EXPECT_EQ(log().count_prefix(std::string("report_call_failure, ") + method +
                                     ": org.freedesktop.DBus.Error.Timeout, "),
                  1)
            << method;
}

} // namespace
