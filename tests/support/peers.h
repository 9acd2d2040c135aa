// The real and simulated peers that tests run vesk against.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace vt {

// Path of a program built or used by the tests: the environment variable `env_name`
// when set, otherwise the path the build configured.
std::string tool_path(const char *env_name, const char *built);

std::string vesk_bin();
std::string adapter_sim_bin();
std::string source_dir();
// The package version as the first line of the source tree's debian/changelog gives it
// ("vesk (0.2.0) unstable; ..."), read here on its own; empty when it cannot be read.
std::string package_version();
std::string fail_thread_lib();

// A private dbus-daemon playing the system bus at unix:path=<dir>/system_bus_socket.
// Starting it exports DBUS_SYSTEM_BUS_ADDRESS to this process and its children.
class BusDaemon {
public:
    explicit BusDaemon(std::string dir) : dir_(std::move(dir)) {}
    // `extra_config`, when given, is a bus configuration file read after the usual ones.
    bool start(const std::string &extra_config = "");
    void stop();
    bool running() { return proc_ && proc_->running(); }
    // Sends `sig` to the daemon: SIGSTOP leaves a bus that accepts connections but never
    // answers, SIGCONT lets it go on.
    bool signal(int sig);
    std::string address() const { return "unix:path=" + dir_ + "/system_bus_socket"; }

private:
    std::string dir_;
    std::unique_ptr<Process> proc_;
};

// Stops a bus for the scope, and lets it go on whatever happens to the test.
struct StoppedBus {
    explicit StoppedBus(BusDaemon &b) : bus(b) { ok = bus.signal(SIGSTOP); }
    ~StoppedBus() { bus.signal(SIGCONT); }
    StoppedBus(const StoppedBus &) = delete;
    StoppedBus &operator=(const StoppedBus &) = delete;
    BusDaemon &bus;
    bool ok;
};

// The simulated GNSS adapter service; its stdout lines are the calls it received.
// Each start is a new process with a fresh record of calls.
class AdapterSim {
public:
    AdapterSim() = default;
    // `bus_up` runs before each start and brings up the bus it needs; false fails the start.
    explicit AdapterSim(std::function<bool()> bus_up) : bus_up_(std::move(bus_up)) {}
    bool start(const std::vector<std::string> &args = {});
    void stop() { proc_.reset(); }
    void command(const std::string &line);
    int calls(const std::string &call) const;
    bool wait_call(const std::string &call, Millis timeout = 5000ms, int n = 1);
    // Emits notification `id` again and again until vesk answers it: its receiver is
    // subscribed and has read all the bus queued for it before.
    bool notify_until_answered(int id, Millis limit = 20000ms);
    // Waits for a line of its own output other than a call, such as a command's echo.
    bool wait_output(const std::string &line, Millis timeout = 5000ms);
    std::string unique_name() const { return unique_name_; }
    std::vector<std::string> lines() const;

private:
    std::function<bool()> bus_up_;
    std::unique_ptr<Process> proc_;
    std::string unique_name_;
};

} // namespace vt
