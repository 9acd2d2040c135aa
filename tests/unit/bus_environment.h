// The private system bus of the in-process tests. Its address is set for the whole process
// before any test runs, so no test can reach the host's own bus; the daemon behind it comes
// up only when a test asks for it, and then serves every later test of the process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "peers.h"

namespace vt {

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
};

// The daemon behind the address, started or not. Tests may stop, continue and start it
// again; the next unit_bus_up() brings back one a test left stopped.
BusDaemon &unit_bus();

// Starts the daemon unless it runs; false when it cannot.
bool unit_bus_up();

// Where the session bus's address (DBUS_SESSION_BUS_ADDRESS, set with the system bus's)
// points: no bus listens there, so a test that stands in for a bus listens there itself.
std::string unit_session_socket();

// A fixture for tests that talk to the bus: it is up before each starts.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(unit_bus_up()); }
};

} // namespace vt
