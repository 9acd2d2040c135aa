/*
 * Resolves the paths of the programs under test and runs two helper processes, a private message
 * bus and an adapter simulator, for tests to drive. Both wrap a Process and count as started once
 * an expected line shows on the child's stdout. A simulator that needs the bus can be given a
 * bus_up_ callback, which runs ahead of its launch. After that, commands go to the simulator's
 * stdin and its answers are looked up among the recorded stdout lines.
 */
#include "peers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vt {

std::string tool_path(const char *env_name, const char *built)
{
    const char *v = std::getenv(env_name);
    // An empty variable counts as unset, so VESK_BIN= still gives the built path.
    return v && *v ? v : built;
}

std::string vesk_bin() { return tool_path("VESK_BIN", VT_VESK_BIN); }
std::string adapter_sim_bin() { return tool_path("VESK_ADAPTER_SIM", VT_ADAPTER_SIM_BIN); }
std::string source_dir() { return VT_SOURCE_DIR; }

std::string package_version()
{
    std::ifstream in(source_dir() + "/debian/changelog");
    std::string first;
    std::getline(in, first);
    size_t open = first.find(" ("), close = first.find(')');
    if (first.rfind("vesk (", 0) != 0 || close == std::string::npos)
        return "";
    // For "vesk (0.2.0) unstable" open is 4 and close is 11, so the 5 characters from 6 on give
    // 0.2.0.
    return first.substr(open + 2, close - open - 2);
}
std::string fail_thread_lib() { return tool_path("VESK_FAIL_THREAD_LIB", VT_FAIL_THREAD_LIB); }

bool BusDaemon::start(const std::string &extra_config)
{
    std::string socket = dir_ + "/system_bus_socket";
    unlink(socket.c_str());
    std::string config = source_dir() + "/sim/dbus/system-bus.conf";
    if (!extra_config.empty()) {
        std::string both = dir_ + "/bus.conf";
        std::ofstream out(both, std::ios::trunc);
        out << "<busconfig>\n  <include>" << config << "</include>\n  <include>" << extra_config
            << "</include>\n</busconfig>\n";
        // A failed write shows here, before the daemon is started on a cut-off file.
        if (!out.flush())
            return false;
        config = both;
    }
    proc_ = std::make_unique<Process>();
    // Tests stop the bus (StoppedBus): only they may let it go on.
    proc_->own_group();
    if (!proc_->start({"/usr/bin/dbus-daemon", "--config-file=" + config,
                       "--address=" + address(), "--nofork", "--nosyslog", "--print-address=1"}))
        return false;
    // The daemon prints its address once it listens, so clients can connect after this line.
    if (!proc_->wait_line_prefix("unix:", 10000ms))
        return false;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
    return true;
}

void BusDaemon::stop()
{
    proc_.reset();
}

bool BusDaemon::signal(int sig)
{
    return proc_ && proc_->signal(sig);
}

bool AdapterSim::start(const std::vector<std::string> &args)
{
    if (bus_up_ && !bus_up_())
        return false;
    std::vector<std::string> argv{adapter_sim_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Assigning the new Process destroys the old one, which kills an earlier simulator before the
    // next is launched.
    proc_ = std::make_unique<Process>();
    if (!proc_->start(argv) || !proc_->wait_line_prefix("ready ", 10000ms))
        return false;
    // The text after the 6 characters of "ready " is the bus name: "ready :1.5" gives ":1.5".
    for (const auto &l : proc_->lines())
        if (l.rfind("ready ", 0) == 0)
            unique_name_ = l.substr(6);
    return true;
}

void AdapterSim::command(const std::string &line)
{
    if (proc_)
        proc_->write_stdin(line + "\n");
}

int AdapterSim::calls(const std::string &call) const
{
    return proc_ ? proc_->count("call " + call) : 0;
}

bool AdapterSim::wait_call(const std::string &call, Millis timeout, int n)
{
    return proc_ && proc_->wait_line("call " + call, timeout, n);
}

bool AdapterSim::notify_until_answered(int id, Millis limit)
{
    const std::string n = std::to_string(id);
    // Each round sends one more notify and waits up to 300ms. The whole record is searched, so a
    // late answer to an earlier round also counts, as does one from before this call if `id` was
    // used already.
    return wait_until(
        [&] {
            command("notify " + n);
            return wait_call("ni_response " + n + " 1", 300ms);
        },
        limit);
}

bool AdapterSim::wait_output(const std::string &line, Millis timeout)
{
    return proc_ && proc_->wait_line(line, timeout);
}

std::vector<std::string> AdapterSim::lines() const
{
    return proc_ ? proc_->lines() : std::vector<std::string>{};
}

} // namespace vt
