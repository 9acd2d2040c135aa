// The bus helper library against a real dbus-daemon and the simulated adapter.
#include <gtest/gtest.h>
#include <nembra.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter_call.h"
#include "bus_environment.h"
#include "peers.h"

using namespace std::chrono_literals;

namespace {

const char kRule[] = "type='signal',interface='com.zelvori.GnssAdapter'";

// What the receive loop's callback saw. The loop's thread never ends, so what it writes
// to lives as long as the process: never destroyed, not even by exit().
struct Seen {
    // Guards members: the loop's thread appends while a test's thread counts or clears.
    std::mutex mu;
    std::vector<std::string> members;
};
Seen &seen()
{
    // The language makes the first initialisation of a local static thread-safe, so the loop's
    // thread and a test may both get here first.
    static Seen *const s = new Seen;
    return *s;
}

int record_and_answer(DBusMessage *msg)
{
    {
        std::lock_guard<std::mutex> lock(seen().mu);
        seen().members.push_back(dbus_message_get_member(msg) ? dbus_message_get_member(msg)
                                                              : "");
    }
    dbus_int32_t id = -1;
    DBusMessageIter it;
    if (dbus_message_iter_init(msg, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32)
        dbus_message_iter_get_basic(&it, &id);
    const int types[] = {DBUS_TYPE_INT32, DBUS_TYPE_INT32, DBUS_TYPE_INVALID};
    return nb_querymethod_sync(DBUS_BUS_SYSTEM, vt::kAdapterDest, "/", vt::kAdapterIface, "ni_response", nullptr,
                               nullptr, types, (int)id, 1);
}

// The callback records a signal before it answers it. A test that has waited for the answer
// "ni_response 3 1" therefore finds that signal counted here.
int members_seen(const std::string &member)
{
    std::lock_guard<std::mutex> lock(seen().mu);
    return (int)std::count(seen().members.begin(), seen().members.end(), member);
}

// The receive loop never returns on a valid rule: one serves every test of the process.
void start_receiver()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
            options.wait_ms = 500;
            nb_receive(DBUS_BUS_SYSTEM, kRule, record_and_answer, &options);
        }).detach();
    });
}

// Notifies with ids of its own until the loop answers one: then it has subscribed. What the
// callback saw of these probes is forgotten.
bool receiver_answers(vt::AdapterSim &adapter)
{
    // Static, so the ids go on from test to test: 1001, 1002 and so on. They stay clear of the
    // small ids the tests send, so a late answer to a probe can't pass for one of theirs.
    static int probe = 1000;
    bool ok = vt::wait_until(
        [&] {
            // A signal sent before the loop has subscribed is lost, so each try sends a new one
            // and gives it 300 ms. The fresh id ties the answer to this try.
            std::string id = std::to_string(++probe);
            adapter.command("notify " + id);
            return adapter.wait_call("ni_response " + id + " 1", 300ms);
        },
        15000ms);
    std::lock_guard<std::mutex> lock(seen().mu);
    seen().members.clear();
    return ok;
}

class Nembra : public vt::BusTest {
protected:
    void SetUp() override
    {
        vt::BusTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(adapter.start());
        std::lock_guard<std::mutex> lock(seen().mu);
        seen().members.clear();
    }
    vt::AdapterSim adapter;
};

// Each failure leaves its D-Bus error for the calling thread; a success clears it.
TEST_F(Nembra, CallResultTellsWhetherTheMethodReturnedNormallyAndTheErrorWhyNot)
{
    struct Case {
        const char *what;
        const char *setup; // an adapter command first, if any
        const char *dest, *method;
        int result;
        const char *error, *message; // message null: any
        bool reaches_adapter;
    };
    const Case cases[] = {
        {"a normal reply", nullptr, vt::kAdapterDest, "powerup", 0, "", "", true},
        {"a method the bus policy does not allow", nullptr, vt::kAdapterDest, "no_such_method", -1,
         "org.freedesktop.DBus.Error.AccessDenied", nullptr, false},
        {"the adapter's error reply", "error on", vt::kAdapterDest, "powerdown", -1,
         "com.zelvori.GnssAdapter.Error.Failed", "simulated failure", true},
        {"a success after a failure clears it", "error off", vt::kAdapterDest, "ni_response", 0, "", "",
         true},
        {"a destination that is no bus name", nullptr, "not a name", "powerup", -1,
         "org.freedesktop.DBus.Error.InvalidArgs", nullptr, false},
        {"a method that is no member name", nullptr, vt::kAdapterDest, "power-up", -1,
         "org.freedesktop.DBus.Error.InvalidArgs", nullptr, false},
        {"nobody owns the name", "quit", vt::kAdapterDest, "powerup", -1,
         "org.freedesktop.DBus.Error.ServiceUnknown", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) {
            adapter.command(c.setup);
            if (std::string(c.setup) == "quit")
                ASSERT_TRUE(vt::wait_until([&] { return vt::adapter_call("powerup") == -1; }));
            else
                ASSERT_TRUE(adapter.wait_output(c.setup));
        }
        EXPECT_EQ(nb_querymethod_sync(DBUS_BUS_SYSTEM, c.dest, "/", vt::kAdapterIface, c.method, nullptr,
                                      nullptr, nullptr, 0),
                  c.result);
        EXPECT_STREQ(nb_last_error_name(), c.error);
        if (c.message) {
            EXPECT_STREQ(nb_last_error_message(), c.message);
        } else {
            EXPECT_STRNE(nb_last_error_message(), "");
        }
        if (c.reaches_adapter) {
            EXPECT_TRUE(adapter.wait_call(c.method));
        }
    }
    // Another thread's failure leaves this thread's error alone.
    std::thread([] {
        EXPECT_EQ(vt::adapter_call("power-up"), -1);
        EXPECT_STREQ(nb_last_error_name(), "org.freedesktop.DBus.Error.InvalidArgs");
    }).join();
    EXPECT_STREQ(nb_last_error_name(), "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST_F(Nembra, ReplyAndConnectionAreHandedOverWhenAsked)
{
    DBusMessage *reply = nullptr;
    DBusConnection *conn = nullptr;
    ASSERT_EQ(nb_querymethod_sync(DBUS_BUS_SYSTEM, vt::kAdapterDest, "/", vt::kAdapterIface, "powerup", &reply, &conn,
                                  nullptr, 0),
              0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(dbus_connection_get_is_connected(conn));
    dbus_message_unref(reply);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);

    adapter.command("error on");
    ASSERT_TRUE(adapter.wait_output("error on"));
    reply = reinterpret_cast<DBusMessage *>(1);
    EXPECT_EQ(nb_querymethod_sync(DBUS_BUS_SYSTEM, vt::kAdapterDest, "/", vt::kAdapterIface, "powerup", &reply,
                                  nullptr, nullptr, 0),
              -1);
    EXPECT_EQ(reply, nullptr);
}

TEST_F(Nembra, ArgumentsFollowTheTypeCodes)
{
    const int two_ints[] = {DBUS_TYPE_INT32, DBUS_TYPE_INT32, DBUS_TYPE_INVALID};
    EXPECT_EQ(nb_querymethod_sync(DBUS_BUS_SYSTEM, vt::kAdapterDest, "/", vt::kAdapterIface, "ni_response", nullptr,
                                  nullptr, two_ints, 7, 1),
              0);
    EXPECT_TRUE(adapter.wait_call("ni_response 7 1"));

    const int mixed[] = {DBUS_TYPE_UINT32, DBUS_TYPE_INT32, DBUS_TYPE_INVALID};
    EXPECT_EQ(nb_querymethod_sync(DBUS_BUS_SYSTEM, vt::kAdapterDest, "/", vt::kAdapterIface, "ni_response", nullptr,
                                  nullptr, mixed, -1, -2),
              0);
    EXPECT_TRUE(adapter.wait_call("ni_response 4294967295 -2"));

    const int unsupported[] = {DBUS_TYPE_STRING, DBUS_TYPE_INVALID};
    EXPECT_EQ(nb_querymethod_sync(DBUS_BUS_SYSTEM, vt::kAdapterDest, "/", vt::kAdapterIface, "ni_response", nullptr,
                                  nullptr, unsupported, 0),
              -1);
}

TEST_F(Nembra, CallsFromEightThreadsAtOnceAllArrive)
{
    constexpr int kThreads = 8, kCalls = 10;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i)
                ok += vt::adapter_call("powerup") == 0;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok, kThreads * kCalls);
    // Each call arrives once: none lost, none sent twice on the shared connection. The
    // adapter prints its calls in order, so a last one is a barrier.
    ASSERT_EQ(vt::adapter_call("ni_response"), 0);
    ASSERT_TRUE(adapter.wait_call("ni_response"));
    EXPECT_EQ(adapter.calls("powerup"), kThreads * kCalls);
}

TEST_F(Nembra, CallbackMayCallMethodsWhileOtherThreadsCallToo)
{
    start_receiver();
    ASSERT_TRUE(receiver_answers(adapter));
    std::atomic<bool> busy{true};
    std::thread other([&] {
        while (busy)
            vt::adapter_call("powerup");
    });
    for (int id = 1; id <= 5; ++id)
        adapter.command("notify " + std::to_string(id));
    for (int id = 1; id <= 5; ++id)
        EXPECT_TRUE(adapter.wait_call("ni_response " + std::to_string(id) + " 1")) << id;
    busy = false;
    other.join();
    EXPECT_EQ(members_seen("ni_notification"), 5);
    // The bus's own NameAcquired signal does not match the rule.
    EXPECT_EQ(members_seen("NameAcquired"), 0);
}

// What a program built against a later nembra.h passes: options this library does not know.
struct LaterOptions {
    nb_receive_options known = NB_RECEIVE_OPTIONS_INIT;
    void *added = nullptr;
};

// The bus itself refuses some of these rules.
using NembraRule = vt::BusTest;

TEST_F(NembraRule, InvalidRuleCallbackOrOptionsReturnAtOnce)
{
    nb_receive_options unsized = NB_RECEIVE_OPTIONS_INIT;
    unsized.size = 0;
    LaterOptions later;
    later.known.size = sizeof later;
    struct Case {
        const char *what;
        const char *rule;
        SignalFP cb;
        const nb_receive_options *options;
    };
    const Case cases[] = {
        {"a value without quotes", "type=signal", record_and_answer, nullptr},
        {"no callback", kRule, nullptr, nullptr},
        {"no rule", nullptr, record_and_answer, nullptr},
        {"a key the bus refuses", "type='signal',bogus='x'", record_and_answer, nullptr},
        // The sender goes into a rule of the library's own: it must be a bus name.
        {"a sender that is no bus name", "type='signal',sender='a name'", record_and_answer,
         nullptr},
        {"options without their size", kRule, record_and_answer, &unsized},
        {"options of a later nembra.h", kRule, record_and_answer, &later.known},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nb_receive(DBUS_BUS_SYSTEM, c.rule, c.cb, c.options), -1);
    }
}

} // namespace
