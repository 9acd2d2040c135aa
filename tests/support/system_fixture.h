// Base fixture of the system tests: a scratch directory, helpers to run the real vesk
// binary in it, and a private /dev/log receiver and system bus, each started on the first
// use (log(), bus(), adapter.start() or start_vesk()), so a test of a tool's --help starts
// neither.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "process.h"
#include "sandbox.h"
#include "syslog_sink.h"

namespace vt {

// True when vesk was built with libsystemd, so that it serves a socket it is handed.
constexpr bool vesk_takes_sockets =
#ifdef VT_HAVE_SYSTEMD
    true;
#else
    false;
#endif

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts vesk in workdir() with `env` added, the log receiver and the bus first;
    // VESK_RUN_PREFIX (words) runs it under an emulator.
    bool start_vesk(const std::vector<std::string> &args = {},
                    const std::vector<std::string> &env = {});
    // Sockets the next start_vesk hands over as a service manager does (Process::hand_over).
    void hand_over_to_vesk(std::vector<int> fds) { handed_ = std::move(fds); }
    // Waits for the main thread's park line, the end of start-up.
    bool wait_vesk_parked(Millis timeout = 10000ms);
    Process &vesk() { return *vesk_; }

    const std::string &workdir() const { return workdir_; }
    const std::string &scratch() const { return scratch_; }
    SyslogSink &log();
    BusDaemon &bus();
    AdapterSim adapter{[this] { return bus_started(); }};

private:
    // Each brings its part up on the first call (a failure is the test's) and tells
    // whether it came up; later calls only tell.
    bool log_bound();
    bool bus_started();

    std::string scratch_, workdir_;
    std::unique_ptr<SyslogSink> log_;
    std::unique_ptr<BusDaemon> bus_;
    bool bus_ok_ = false;
    std::vector<int> handed_;
    std::unique_ptr<Process> vesk_;
};

} // namespace vt
