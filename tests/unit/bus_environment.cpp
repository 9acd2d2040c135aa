#include "bus_environment.h"

#include <dbus/dbus.h>

namespace vt {

std::unique_ptr<BusDaemon> BusEnvironment::bus_;

void BusEnvironment::SetUp()
{
    // Before any test starts a thread: libdbus sets itself up on first use with a check
    // that other threads read without a barrier.
    ASSERT_TRUE(dbus_threads_init_default());
    dir_ = make_temp_dir("vesk-unit-bus-");
    ASSERT_FALSE(dir_.empty());
    bus_ = std::make_unique<BusDaemon>(dir_);
    ASSERT_TRUE(bus_->start());
}

void BusEnvironment::TearDown()
{
    bus_.reset();
    remove_tree(dir_);
}

} // namespace vt

[[maybe_unused]] static auto *const bus_env =
    ::testing::AddGlobalTestEnvironment(new vt::BusEnvironment);
