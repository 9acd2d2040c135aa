// A receive loop whose rule names its sender by a well-known name: only the name's current
// owner gets through to the callback, whatever reaches the connection.
#include <gtest/gtest.h>
#include <nembra.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_environment.h"
#include "bus_peer.h"
#include "peers.h"

using namespace std::chrono_literals;

namespace {

const char kIface[] = "com.zelvori.GnssAdapter";
const char kOwnerRule[] =
    "type='signal',sender='com.zelvori.gnssadapter',interface='com.zelvori.GnssAdapter'";

// What each callback saw, as "member id sender". The loop's thread never ends, so what it
// writes to lives as long as the process: never destroyed, not even by exit().
struct Seen {
    std::mutex mu;
    std::vector<std::string> accepted, rejected;
};
Seen &seen()
{
    static Seen *const s = new Seen;
    return *s;
}
std::mutex &mu = seen().mu;
std::vector<std::string> &accepted = seen().accepted;
std::vector<std::string> &rejected = seen().rejected;

std::string describe(DBusMessage *msg)
{
    dbus_int32_t id = -1;
    DBusMessageIter it;
    if (dbus_message_iter_init(msg, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32)
        dbus_message_iter_get_basic(&it, &id);
    const char *member = dbus_message_get_member(msg);
    const char *sender = dbus_message_get_sender(msg);
    return std::string(member ? member : "") + " " + std::to_string(id) + " " +
           (sender ? sender : "");
}

int keep_accepted(DBusMessage *msg)
{
    std::lock_guard<std::mutex> lock(mu);
    accepted.push_back(describe(msg));
    return 0;
}

int keep_rejected(DBusMessage *msg)
{
    std::lock_guard<std::mutex> lock(mu);
    rejected.push_back(describe(msg));
    return 0;
}

bool has(const std::vector<std::string> &list, const std::string &entry)
{
    std::lock_guard<std::mutex> lock(mu);
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// Entries about notification ids from `first` on, leaving out the readiness probes.
std::vector<std::string> from_id(const std::vector<std::string> &list, int first)
{
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto &e : list) {
        size_t sp = e.find(' ');
        int id = std::stoi(e.substr(sp + 1));
        if (id >= first && id < 1000)
            out.push_back(e);
    }
    return out;
}

std::string notification(int id, const std::string &sender)
{
    return "ni_notification " + std::to_string(id) + " " + sender;
}

// The loop never returns: one serves every test of the process.
void start_receiver()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
            options.rejected = keep_rejected;
            options.wait_ms = 500;
            nb_receive(DBUS_BUS_SYSTEM, kOwnerRule, keep_accepted, &options);
        }).detach();
    });
}

class NembraSender : public vt::BusTest {
protected:
    void SetUp() override
    {
        vt::BusTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(forger.connect());
        start_receiver();
        ASSERT_TRUE(subscribed());
        receiver = receiver_name();
        ASSERT_FALSE(receiver.empty());
        // The loop serves every test of the process: what it saw before this one is
        // another test's, and every id a test sends it has arrived by that test's end.
        std::lock_guard<std::mutex> lock(mu);
        accepted.clear();
        rejected.clear();
    }

    // The owner's broadcasts reach the loop once it has subscribed.
    bool subscribed()
    {
        static int probe = 1000;
        return vt::wait_until(
            [&] {
                int id = ++probe;
                adapter.command("notify " + std::to_string(id));
                return vt::wait_until(
                    [&] { return has(accepted, notification(id, adapter.unique_name())); },
                    300ms);
            },
            15000ms);
    }

    // The loop's connection has a new name each time the bus restarts under it, as other
    // tests make it do. The owner sends every connection of this process a probe of its
    // own: the one whose probe reaches the callback is the loop's.
    std::string receiver_name()
    {
        static int probe = 1000000; // apart from the subscription probes
        std::string name;
        vt::wait_until(
            [&] {
                std::vector<std::pair<int, std::string>> sent;
                for (const auto &n : forger.names_of(getpid())) {
                    if (n == forger.unique_name())
                        continue;
                    sent.emplace_back(++probe, n);
                    adapter.command("send " + n + " " + std::to_string(probe));
                }
                return vt::wait_until(
                    [&] {
                        for (const auto &[id, n] : sent)
                            if (has(accepted, notification(id, adapter.unique_name())))
                                name = n;
                        return !name.empty();
                    },
                    300ms);
            },
            15000ms);
        return name;
    }

    bool forge(int id, const std::string &dest = "")
    {
        return forger.signal(kIface, "ni_notification", {"i:" + std::to_string(id)}, dest);
    }

    vt::AdapterSim adapter;
    vt::BusPeer forger;
    std::string receiver;
};

TEST_F(NembraSender, OnlyTheOwnersSignalsReachTheCallback)
{
    ASSERT_TRUE(forge(1));
    ASSERT_TRUE(forge(2, receiver));
    adapter.command("send " + receiver + " 3");
    adapter.command("notify 4");
    ASSERT_TRUE(vt::wait_until([&] {
        return has(accepted, notification(4, adapter.unique_name())) &&
               has(rejected, notification(2, forger.unique_name()));
    }));

    // The bus keeps the forged broadcast away; the forged unicast reaches the connection
    // and is handed to the rejection hook alone.
    EXPECT_EQ(from_id(accepted, 1), (std::vector<std::string>{
                                        notification(3, adapter.unique_name()),
                                        notification(4, adapter.unique_name())}));
    EXPECT_EQ(from_id(rejected, 1),
              std::vector<std::string>{notification(2, forger.unique_name())});
}

TEST_F(NembraSender, AForgedOwnerChangeChangesNothing)
{
    // A peer tells the loop, in the bus's words, that it now owns the name.
    ASSERT_TRUE(forger.signal("org.freedesktop.DBus", "NameOwnerChanged",
                              {"s:com.zelvori.gnssadapter", "s:" + adapter.unique_name(),
                               "s:" + forger.unique_name()},
                              receiver, "/org/freedesktop/DBus"));
    ASSERT_TRUE(forge(5, receiver));
    adapter.command("notify 6");
    ASSERT_TRUE(vt::wait_until([&] {
        return has(accepted, notification(6, adapter.unique_name())) &&
               has(rejected, notification(5, forger.unique_name()));
    }));
    EXPECT_FALSE(has(accepted, notification(5, forger.unique_name())));
}

TEST_F(NembraSender, TheOwnerIsFollowedWhenTheServiceRestarts)
{
    std::string first = adapter.unique_name();
    adapter.stop();
    ASSERT_TRUE(vt::wait_until([&] { return forger.owner_of("com.zelvori.gnssadapter").empty(); }));
    // With the name unowned nothing is accepted.
    ASSERT_TRUE(forge(7, receiver));
    ASSERT_TRUE(vt::wait_until([&] { return has(rejected, notification(7, forger.unique_name())); }));

    ASSERT_TRUE(adapter.start());
    ASSERT_NE(adapter.unique_name(), first);
    adapter.command("notify 8");
    adapter.command("send " + receiver + " 9");
    EXPECT_TRUE(vt::wait_until([&] {
        return has(accepted, notification(8, adapter.unique_name())) &&
               has(accepted, notification(9, adapter.unique_name()));
    }));
    EXPECT_TRUE(from_id(rejected, 8).empty());
}

} // namespace
