// The connection that nembra's calls share, against a private dbus-daemon that the tests
// stop (it accepts connections and never answers), and the receive loop's sleep.
#include <gtest/gtest.h>
#include <nembra.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "adapter_call.h"
#include "bus_environment.h"
#include "peers.h"
#include "proc_stats.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One call on a thread of its own: its result, error name and how long it took.
struct TimedCall {
    int result = 1;
    std::string error;
    Clock::time_point began{}, ended{};
    Clock::duration took{};
    std::thread thread;

    void start(Clock::duration after)
    {
        thread = std::thread([this, after] {
            std::this_thread::sleep_for(after);
            began = Clock::now();
            result = vt::adapter_call("powerup");
            ended = Clock::now();
            took = ended - began;
            error = nb_last_error_name();
        });
    }
};

struct StoppedCase {
    const char *name;
    bool open_before; // the shared connection is up when the bus stops
    const char *error;
};

void PrintTo(const StoppedCase &c, std::ostream *os)
{
    *os << c.name;
}

class NembraLinkSlow : public vt::BusTest, public ::testing::WithParamInterface<StoppedCase> {
protected:
    vt::AdapterSim adapter;
};

// The first caller waits its whole bound; the second, 3 s later, waits for the link no
// longer than its own bound allows. Then the bus goes on and calls work again.
TEST_P(NembraLinkSlow, OnAStoppedBusEachCallerGivesUpWithinItsOwnBound)
{
    ASSERT_TRUE(adapter.start());
    DBusConnection *taken = nullptr;
    // Taking the connection over makes the next call open a fresh one.
    ASSERT_EQ(vt::adapter_call("powerup", GetParam().open_before ? nullptr : &taken), 0);
    if (taken) {
        dbus_connection_close(taken);
        dbus_connection_unref(taken);
    }
    {
        // The other tests share this bus: it goes on whatever happens here.
        vt::StoppedBus stopped(vt::unit_bus());
        ASSERT_TRUE(stopped.ok);
        TimedCall first, second;
        first.start(0ms);
        second.start(3000ms);
        first.thread.join();
        second.thread.join();
        for (const TimedCall *c : {&first, &second}) {
            SCOPED_TRACE(c == &first ? "first" : "second");
            EXPECT_EQ(c->result, -1);
            EXPECT_LE(c->took, 10500ms);
        }
        EXPECT_GE(first.took, 9500ms);
        // The second began about 3 s later (a busy core may have woken it later still):
        // it waits at least until the first gives up.
        EXPECT_GE(second.ended, first.ended - 500ms) << "the second gave up long before its time";
        EXPECT_EQ(first.error, GetParam().error);
    }
    EXPECT_TRUE(vt::wait_until([] { return vt::adapter_call("powerup") == 0; }, 12000ms));
    EXPECT_EQ(vt::adapter_call("powerdown"), 0);
    EXPECT_TRUE(adapter.wait_call("powerdown"));
}

INSTANTIATE_TEST_SUITE_P(
    Bus, NembraLinkSlow,
    ::testing::Values(StoppedCase{"FreshConnection", false, "org.freedesktop.DBus.Error.Timeout"},
                      StoppedCase{"OpenConnection", true, "org.freedesktop.DBus.Error.NoReply"}),
    [](const ::testing::TestParamInfo<StoppedCase> &p) { return std::string(p.param.name); });

// The loops below run for the life of the process; what they touch is never destroyed.
struct Listener {
    std::atomic<pid_t> tid{0};
    std::atomic<int> probes{0};
};
Listener &listener(int slot)
{
    static Listener *const all = new Listener[2];
    return all[slot];
}
// Only the slot's current loop counts: one of an earlier run of the test in this process
// still runs and sees the same probes.
template <int Slot> int count_probe(DBusMessage *)
{
    if ((pid_t)syscall(SYS_gettid) == listener(Slot).tid)
        ++listener(Slot).probes;
    return 0;
}

// wait_ms bounds the sleep between looks; 0 lets the loop sleep until the bus has
// something for it.
using NembraLink = vt::BusTest;

TEST_F(NembraLink, TheReceiveLoopWakesWhileIdleOnlyWhenItsWaitIsBounded)
{
    struct Case {
        unsigned wait_ms;
        long min_switches, max_switches; // over 3 s of silence
        SignalFP cb;
    };
    // Wide margins: a bounded wait wakes about 15 times in 3 s, an unbounded one not at
    // all; the last probe's own wake-ups may still fall into the count.
    const Case cases[] = {{0, 0, 3, count_probe<0>}, {200, 5, 100, count_probe<1>}};
    vt::AdapterSim adapter;
    ASSERT_TRUE(adapter.start());
    for (int slot = 0; slot < 2; ++slot) {
        const Case &c = cases[slot];
        listener(slot).tid = 0;
        listener(slot).probes = 0;
        std::thread([slot, c] {
            listener(slot).tid = (pid_t)syscall(SYS_gettid);
            nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
            options.wait_ms = c.wait_ms;
            nb_receive(DBUS_BUS_SYSTEM,
                       "type='signal',sender='com.zelvori.gnssadapter',member='probe'", c.cb,
                       &options);
        }).detach();
    }
    // Both subscribed once both see the adapter's probe.
    ASSERT_TRUE(vt::wait_until(
        [&] {
            adapter.command("emit probe");
            return vt::wait_until(
                [] { return listener(0).probes > 0 && listener(1).probes > 0; }, 200ms);
        },
        10000ms));
    long before[2] = {vt::task_context_switches(getpid(), listener(0).tid),
                      vt::task_context_switches(getpid(), listener(1).tid)};
    std::this_thread::sleep_for(3000ms); // the measured silence, not a wait for an event
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE("wait_ms " + std::to_string(cases[slot].wait_ms));
        long woke = vt::task_context_switches(getpid(), listener(slot).tid) - before[slot];
        EXPECT_GE(woke, cases[slot].min_switches);
        EXPECT_LE(woke, cases[slot].max_switches);
    }
}

} // namespace
