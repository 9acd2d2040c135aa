// Base fixture of the system tests: a private /dev/log receiver, a private system bus and
// helpers to run the real vesk binary in a scratch working directory.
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

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts vesk in workdir() with `env` added; VESK_RUN_PREFIX (words) runs it under
    // an emulator.
    bool start_vesk(const std::vector<std::string> &args = {},
                    const std::vector<std::string> &env = {});
    // Waits for the main thread's park line, the end of start-up.
    bool wait_vesk_parked(Millis timeout = 10000ms);
    Process &vesk() { return *vesk_; }

    const std::string &workdir() const { return workdir_; }
    const std::string &scratch() const { return scratch_; }
    SyslogSink &log() { return *log_; }
    BusDaemon &bus() { return *bus_; }
    AdapterSim adapter;

private:
    std::string scratch_, workdir_;
    std::unique_ptr<SyslogSink> log_;
    std::unique_ptr<BusDaemon> bus_;
    std::unique_ptr<Process> vesk_;
};

} // namespace vt
