// Whose reply a call takes: only the current owner of the name it called answers it, or
// the bus itself with an error, however many others send a reply with the call's serial.
#include <gtest/gtest.h>
#include <nembra.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "adapter_call.h"
#include "bus_environment.h"
#include "bus_peer.h"
#include "peers.h"

using namespace std::chrono_literals;

namespace {

const char kAdapterError[] = "com.zelvori.GnssAdapter.Error.Failed";
// The serials a forger tries: more than this process's calls can have used.
constexpr dbus_uint32_t kSerials = 2000;

// The shared bus, for these tests one that passes replies nobody asked for, so that a
// forgery reaches the library rather than being refused by the bus; restored after.
class NembraReply : public ::testing::Test {
protected:
    void SetUp() override { restart(vt::source_dir() + "/tests/support/lax-replies.conf"); }
    void TearDown() override { restart(""); }

    static void restart(const std::string &extra)
    {
        vt::unit_bus().stop();
        ASSERT_TRUE(vt::unit_bus().start(extra));
    }

    // Every connection of this process but the forger's own: the calls' one among them.
    static std::vector<std::string> my_connections(vt::BusPeer &forger)
    {
        std::vector<std::string> out;
        for (const auto &name : forger.names_of(getpid()))
            if (name != forger.unique_name())
                out.push_back(name);
        return out;
    }

    vt::AdapterSim adapter;
};

struct ForgeryCase {
    const char *name;
    bool owner_changed; // the adapter restarted (a new unique name) since the last call
    bool adapter_fails; // the adapter's own reply is an error
    const char *forged; // nullptr: no forgery; "": a method return; else an error name
};

// While the adapter takes its time, a forger answers every serial the call may have.
// The call ends with the adapter's own reply, also when the name has a new owner.
TEST_F(NembraReply, OnlyTheCalledNamesOwnerAnswersACall)
{
    const ForgeryCase cases[] = {
        {"forged return, adapter fails", false, true, ""},
        {"forged bus error, adapter succeeds", false, false,
         "org.freedesktop.DBus.Error.ServiceUnknown"},
        {"forged return after an owner change, adapter fails", true, true, ""},
        {"new owner, no forgery", true, false, nullptr},
    };
    ASSERT_TRUE(adapter.start());
    vt::BusPeer forger;
    ASSERT_TRUE(forger.connect());
    for (const ForgeryCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vt::adapter_call("powerup"), 0) << nb_last_error_name(); // the owner is known now
        if (c.owner_changed) {
            std::string before = adapter.unique_name();
            adapter.stop();
            ASSERT_TRUE(vt::wait_until([&] { return forger.owner_of(vt::kAdapterDest).empty(); }));
            ASSERT_TRUE(adapter.start());
            ASSERT_NE(adapter.unique_name(), before);
        }
        adapter.command("delay 1500");
        ASSERT_TRUE(adapter.wait_output("delay 1500"));
        adapter.command(c.adapter_fails ? "error on" : "error off");
        ASSERT_TRUE(adapter.wait_output(c.adapter_fails ? "error on" : "error off"));
        int calls_before = adapter.calls("powerdown");

        int result = 1;
        std::string error;
        std::thread caller([&] {
            result = vt::adapter_call("powerdown");
            error = nb_last_error_name();
        });
        bool called = adapter.wait_call("powerdown", 5000ms, calls_before + 1);
        if (called && c.forged)
            for (const auto &name : my_connections(forger))
                for (dbus_uint32_t serial = 1; serial <= kSerials; ++serial)
                    forger.reply(name, serial, c.forged);
        caller.join();
        ASSERT_TRUE(called);
        EXPECT_EQ(result, c.adapter_fails ? -1 : 0);
        EXPECT_EQ(error, c.adapter_fails ? kAdapterError : "");
        adapter.command("delay 0");
        adapter.command("error off");
        ASSERT_TRUE(adapter.wait_output("error off"));
    }
}

} // namespace
