/*
 * Controls the simulator process by writing command lines to its stdin and interpreting the lines
 * it prints. Nothing but the process is stored: connections() rebuilds its list from the whole
 * output on every call, and the waiting methods build on that output too.
 */
#include "lcs_sim.h"

#include <cstdlib>

#include "cescape.h"
#include "peers.h"

namespace vt {

std::string lcs_sim_bin() { return tool_path("VESK_LCS_SIM", VT_LCS_SIM_BIN); }

bool LcsSim::start(const std::string &command)
{
    std::vector<std::string> argv{lcs_sim_bin()};
    if (!command.empty())
        argv.push_back(command);
    proc_ = std::make_unique<Process>();
    return proc_->start(argv) && proc_->wait_line("ready", 10000ms);
}

bool LcsSim::command(const std::string &line, Millis timeout)
{
    if (!proc_)
        return false;
    std::string ack = "ok " + line;
    // The same command may have been acknowledged before, so the count is taken ahead of the
    // write: with one "ok hang" already printed, this waits for the second.
    int n = proc_->count(ack) + 1;
    proc_->write_stdin(line + "\n");
    return proc_->wait_line(ack, timeout, n);
}

bool LcsSim::wait_connections(int n, Millis timeout)
{
    return wait_until([&] { return (int)connections().size() >= n; }, timeout);
}

// Each connection prints "recv <escaped>" and, when it ends, "closed <total>".
std::vector<LcsConnection> LcsSim::connections() const
{
    std::vector<LcsConnection> out;
    if (!proc_)
        return out;
    std::string request;
    for (const auto &l : proc_->lines()) {
        // The request is held until the "closed" line completes the entry; "closed 42" gives a
        // total of 42.
        if (l.rfind("recv ", 0) == 0)
            request = sim::c_unescape(l.substr(5));
        else if (l.rfind("closed ", 0) == 0)
            out.push_back({request, (size_t)std::strtoul(l.c_str() + 7, nullptr, 10)});
    }
    return out;
}

bool LcsSim::wait_received(const std::string &bytes, Millis timeout)
{
    // Escaping the expected bytes allows a comparison with the printed line as a whole.
    return proc_ && proc_->wait_line("recv " + sim::c_escape(bytes), timeout);
}

} // namespace vt
