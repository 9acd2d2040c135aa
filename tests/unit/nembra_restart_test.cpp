// The bus going away and coming back, at the library's layer: each receive loop tells each
// change of its link once and subscribes again, its callback's calls and the process's
// calls fail while the bus is away and work again from the first try after it.
#include <gtest/gtest.h>
#include <nembra.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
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

// Two loops: one as vesk runs it (a sender key, no bound on its sleep), one with no sender
// key and a bounded sleep. Each answers this test's notifications with
// ni_response(id, 10 + its slot), so the adapter's record tells the two apart.
struct Loop {
    const char *rule;
    unsigned wait_ms;
};
const Loop kLoops[] = {
    {"type='signal',sender='com.zelvori.gnssadapter',interface='com.zelvori.GnssAdapter'", 0},
    {"type='signal',interface='com.zelvori.GnssAdapter'", 500},
};
constexpr int kSlots = 2;
// Notifications of other tests in the same process have lower ids and stay unanswered.
constexpr int kFirstId = 7000;

// What the loops told; they run for the life of the process, so this is never destroyed.
// A repeated run starts loops of its own beside the earlier ones, which never end: each
// loop's thread knows the run that started it, and only the current run's loops count.
struct Record {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<int> states[kSlots];
    int run = 0;
};
Record &record()
{
    static Record *const r = new Record;
    return *r;
}
thread_local int loop_run = -1;

bool current_loop()
{
    std::lock_guard<std::mutex> lock(record().mu);
    return loop_run == record().run;
}

template <int Slot> void note_state(int linked)
{
    std::lock_guard<std::mutex> lock(record().mu);
    if (loop_run != record().run)
        return;
    record().states[Slot].push_back(linked);
    record().changed.notify_all();
}

template <int Slot> int answer(DBusMessage *msg)
{
    dbus_int32_t id = -1;
    DBusMessageIter it;
    if (!dbus_message_is_signal(msg, vt::kAdapterIface, "ni_notification") ||
        !dbus_message_iter_init(msg, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32)
        return -1;
    dbus_message_iter_get_basic(&it, &id);
    if (id < kFirstId || !current_loop())
        return -1;
    const int types[] = {DBUS_TYPE_INT32, DBUS_TYPE_INT32, DBUS_TYPE_INVALID};
    return nb_querymethod_sync(DBUS_BUS_SYSTEM, vt::kAdapterDest, "/", vt::kAdapterIface, "ni_response", nullptr,
                               nullptr, types, (int)id, 10 + Slot);
}

template <int Slot> void run_loop(int run)
{
    loop_run = run;
    nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
    options.link_state = note_state<Slot>;
    options.wait_ms = kLoops[Slot].wait_ms;
    nb_receive(DBUS_BUS_SYSTEM, kLoops[Slot].rule, answer<Slot>, &options);
}

void start_loops()
{
    int run;
    {
        std::lock_guard<std::mutex> lock(record().mu);
        run = ++record().run;
        for (auto &told : record().states)
            told.clear();
    }
    std::thread(run_loop<0>, run).detach();
    std::thread(run_loop<1>, run).detach();
}

// Waits until every loop has told exactly `expected`, in order.
bool states_are(const std::vector<int> &expected)
{
    std::unique_lock<std::mutex> lock(record().mu);
    return record().changed.wait_for(lock, 15000ms, [&] {
        for (const auto &told : record().states)
            if (told != expected)
                return false;
        return true;
    });
}

std::string bus_socket_path()
{
    std::string address = vt::unit_bus().address();
    return address.substr(std::strlen("unix:path="));
}

// A listener in the bus's place that refuses each connection as it comes: a bus that is
// not there, whose attempts the test can count. Connections it never took are refused
// when it goes.
class NoBus {
public:
    NoBus()
    {
        std::string path = bus_socket_path();
        unlink(path.c_str());
        fd_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = fd_.get() >= 0 && bind(fd_.get(), (sockaddr *)&addr, sizeof addr) == 0 &&
              listen(fd_.get(), 8) == 0;
    }
    ~NoBus() { unlink(bus_socket_path().c_str()); }
    bool ok() const { return ok_; }
    // Waits for one connection attempt and refuses it.
    bool refuse_one() { return UniqueFd(accept(fd_.get(), nullptr, nullptr)).get() >= 0; }

private:
    UniqueFd fd_;
    bool ok_ = false;
};

struct RestartCase {
    const char *name;
    bool loops_start; // the loops start while the bus is away: they have never been linked
    bool call_while_away; // a call fails while the bus is away, so the calls' link is gone
    int refused; // connection attempts refused while away: retries of the loops
    bool adapter_late; // the adapter comes back only once the loops are linked again
};

TEST(NembraRestart, HoweverTheBusGoesAndComesBackEachChangeIsToldOnceAndAllWorksAgain)
{
    // Refusals are shared by the two loops, so three give one of them a retry before it
    // ever linked; after a lost link every refusal is a retry.
    const RestartCase cases[] = {
        {"absent when the loops start", true, true, 3, false},
        {"killed and started again at once", false, false, 0, false},
        {"killed and away for retries", false, true, 2, false},
        // The sender key's loop subscribes while the name has no owner, and must follow
        // the bus's word that it has one.
        {"killed, the adapter back after the loops", false, true, 0, true},
    };
    vt::AdapterSim adapter;
    std::vector<int> expected;
    int id = kFirstId;
    for (const RestartCase &c : cases) {
        SCOPED_TRACE(c.name);
        adapter.stop();
        vt::unit_bus().stop();
        if (!c.loops_start) {
            expected.push_back(0);
            ASSERT_TRUE(states_are(expected)) << "the lost link";
        }
        if (c.call_while_away) {
            EXPECT_EQ(vt::adapter_call("powerup"), -1) << "no bus";
        }
        {
            NoBus none;
            ASSERT_TRUE(none.ok());
            if (c.loops_start) {
                start_loops();
                expected.push_back(0);
            }
            for (int i = 0; i < c.refused; ++i)
                ASSERT_TRUE(none.refuse_one()) << "attempt " << i;
        }
        // Told once, whatever the number of attempts.
        EXPECT_TRUE(states_are(expected));

        ASSERT_TRUE(vt::unit_bus().start());
        if (!c.adapter_late) {
            ASSERT_TRUE(adapter.start());
        }
        expected.push_back(1);
        ASSERT_TRUE(states_are(expected));
        if (c.adapter_late) {
            ASSERT_TRUE(adapter.start());
        }
        EXPECT_EQ(vt::adapter_call("powerup"), 0) << "the first call after the bus came back";
        // Told 1 only once the rule is in force: the first notification after it reaches
        // both loops, the sender key's from the adapter's new owner.
        adapter.command("notify " + std::to_string(++id));
        for (int slot = 0; slot < kSlots; ++slot)
            EXPECT_TRUE(adapter.wait_call("ni_response " + std::to_string(id) + " " +
                                          std::to_string(10 + slot)))
                << "loop " << slot;
    }
}

} // namespace
