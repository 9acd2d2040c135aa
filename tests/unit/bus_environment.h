// The private system bus of the in-process tests, started once per test process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "peers.h"

namespace vt {

// One bus address serves every test of the process; tests may stop, continue, and start
// the daemon behind it again.
class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    static BusDaemon &bus() { return *bus_; }

private:
    std::string dir_;
    static std::unique_ptr<BusDaemon> bus_;
};

} // namespace vt
