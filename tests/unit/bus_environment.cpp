#include "bus_environment.h"

#include <dbus/dbus.h>

#include <cstdlib>

namespace vt {

namespace {

// One for the whole process, also over repeated runs of the tests (--gtest_repeat): the
// receive loops that tests leave running keep the address they read. Its daemon ends
// and its directory goes when the process exits.
struct UnitBus {
    ~UnitBus()
    {
        daemon.reset();
        if (!dir.empty())
            remove_tree(dir);
    }
    std::string dir;
    std::unique_ptr<BusDaemon> daemon;
};
UnitBus the_bus;

} // namespace

void BusEnvironment::SetUp()
{
    if (the_bus.daemon)
        return;
    // Before any test starts a thread: libdbus sets itself up on first use with a check
    // that other threads read without a barrier.
    ASSERT_TRUE(dbus_threads_init_default());
    the_bus.dir = make_temp_dir("vesk-unit-bus-");
    ASSERT_FALSE(the_bus.dir.empty());
    the_bus.daemon = std::make_unique<BusDaemon>(the_bus.dir);
    // A test that talks to the bus without asking for it fails on a missing socket.
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", the_bus.daemon->address().c_str(), 1), 0);
    const std::string session = "unix:path=" + unit_session_socket();
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1), 0);
}

std::string unit_session_socket()
{
    return the_bus.dir + "/session_bus_socket";
}

BusDaemon &unit_bus()
{
    return *the_bus.daemon;
}

bool unit_bus_up()
{
    return the_bus.daemon && (the_bus.daemon->running() || the_bus.daemon->start());
}

} // namespace vt

[[maybe_unused]] static auto *const bus_env =
    ::testing::AddGlobalTestEnvironment(new vt::BusEnvironment);
