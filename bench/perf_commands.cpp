// The command phase: vesk with every peer up and gpsd silent. First its wake-ups while
// idle, then PC "StartGPSLocation" against its floor (the trivial TCP server plus one
// bus call on an open connection), then a relayed request against its floor (the 10 ms
// pause plus TCP) and the LCS server's own round trip, one request of each in turn.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "gnss_peers.h"
#include "pc_link.h"
#include "perf_bench.h"

namespace vb {

namespace {

constexpr uint16_t vesk_port = 7878;
constexpr uint16_t floor_port = 7879;
constexpr int warmup_requests = 3;
const char lcs_name[] = "GNSS_LCS_SERVER";

struct Samples {
    std::vector<double> vesk, tcp, other;
};

// A reply counts only when it is byte-exact.
bool exact(const vt::PcExchange &x, const std::string &text, size_t size = 256)
{
    return x.ok() && x.response == vt::nul_padded(text, size);
}

// The adapter prints a line per call it got, before it answers. After a miss the count
// starts again from what it saw, so one miss fails one check.
bool adapter_saw_call(Peers &p)
{
    bool seen = p.adapter.wait_call("powerup", 5000ms, ++p.adapter_calls);
    p.adapter_calls = p.adapter.calls("powerup");
    return seen;
}

bool lcs_saw_ping(Peers &p)
{
    bool seen = p.lcs.wait_connections(++p.lcs_connections);
    auto conns = p.lcs.connections();
    p.lcs_connections = (int)conns.size();
    return seen && conns.back().request == "ping";
}

// One blocking call by the bus floor program; its own time in ms, or -1.
double bus_floor_call(Peers &p)
{
    size_t before = p.floor_bus.lines().size();
    p.floor_bus.write_stdin("1\n");
    if (!p.floor_bus.wait_line_count(before + 1, 15000ms))
        return -1;
    std::string line = p.floor_bus.lines()[before];
    if (line.rfind("ns ", 0) != 0 || !adapter_saw_call(p))
        return -1;
    return std::strtod(line.c_str() + 3, nullptr) / 1e6;
}

void pc_step(Peers &p, Samples &s, Checks &c, bool counted)
{
    vt::PcExchange v = vt::pc_request("StartGPSLocation", 20000ms, vesk_port);
    if (!exact(v, "cmd:StartGPSLocation,status:ok\n"))
        c.fail("a StartGPSLocation reply was not the 256-byte acknowledgement");
    else if (!adapter_saw_call(p))
        c.fail("the adapter did not see vesk's powerup call");
    else if (counted)
        s.vesk.push_back(v.ms);
    vt::PcExchange t = vt::pc_request("StartGPSLocation", 20000ms, floor_port);
    if (!exact(t, "floor\n"))
        c.fail("the TCP floor's reply was not byte-exact");
    else if (counted)
        s.tcp.push_back(t.ms);
    double bus = bus_floor_call(p);
    if (bus < 0)
        c.fail("the bus floor's call failed or the adapter did not see it");
    else if (counted)
        s.other.push_back(bus);
}

void relay_step(Peers &p, Samples &s, Checks &c, bool counted)
{
    vt::PcExchange v = vt::pc_request("ping", 20000ms, vesk_port);
    if (!exact(v, "pong\n"))
        c.fail("a relayed ping's reply was not \"pong\\n\" in 256 bytes");
    else if (!lcs_saw_ping(p))
        c.fail("the LCS server did not see vesk's relayed ping");
    else if (counted)
        s.vesk.push_back(v.ms);
    vt::PcExchange t = vt::pc_request("ping", 20000ms, floor_port);
    if (!exact(t, "floor\n"))
        c.fail("the TCP floor's reply was not byte-exact");
    else if (counted)
        s.tcp.push_back(t.ms);
    Exchange l = local_exchange(lcs_name, "ping");
    if (!(l.ok && l.reply == "pong") || !lcs_saw_ping(p))
        c.fail("the LCS server's own round trip failed");
    else if (counted)
        s.other.push_back(l.ms);
}

template <typename Step>
Samples run_steps(Peers &p, int requests, Checks &c, Step step)
{
    Samples s;
    for (int i = 0; i < warmup_requests + requests; ++i)
        step(p, s, c, i >= warmup_requests);
    return s;
}

// Wake-ups of every thread over the window, per second. The settle lets start-up's
// last steps (bus greeting, gpsd's replies to the watch) pass before the window opens.
double idle_wakeups(pid_t pid, int seconds)
{
    std::this_thread::sleep_for(1s);
    long before = context_switches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return (double)(context_switches(pid) - before) / seconds;
}

bool start_vesk(Peers &p, const Options &o, vt::Process &vesk, const std::string &work)
{
    p.log.reset();
    return vesk.start({o.vesk}, work) && p.log.wait_count(TAG_VESK, PARKED, 1, 10000ms) &&
           p.log.wait_count(TAG_VESK, ACCEPTING, 1, 10000ms) &&
           vt::wait_until([&] { return connected_to(vesk.pid(), 2947); }, 10000ms) &&
           p.log.wait_count(TAG_VESK, DATA_LEN, 1, 10000ms);
}

void stop_vesk(Peers &p, vt::Process &vesk, Checks &c)
{
    int downs = p.adapter.calls("powerdown");
    vesk.signal(SIGINT);
    int st = vesk.wait_exit(15000ms);
    if (!(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0))
        c.fail("vesk did not exit with status 0 after SIGINT");
    if (!p.adapter.wait_call("powerdown", 5000ms, downs + 1))
        c.fail("the adapter did not see vesk's powerdown at shutdown");
}

} // namespace

void command_phase(Peers &p, const Options &o, int round, RoundFigures &r, Checks &c)
{
    std::string work = p.dir + "/commands-" + std::to_string(round);
    mkdir(work.c_str(), 0755);
    vt::ReceiverSim receiver;
    vt::Gpsd gpsd(work);
    vt::Process vesk;
    // A receiver that sends nothing: gpsd has its device and stays silent.
    if (!receiver.start({"--epochs", "0"}) || !gpsd.start() || !start_vesk(p, o, vesk, work)) {
        c.fail("vesk or its silent gpsd did not come up for the command phase");
        return;
    }
    r.idle_per_s = idle_wakeups(vesk.pid(), o.idle_s);
    Samples pc = run_steps(p, o.requests, c, pc_step);
    r.pc_vesk_ms = median(pc.vesk);
    r.pc_tcp_ms = median(pc.tcp);
    r.pc_bus_ms = median(pc.other);
    Samples relay = run_steps(p, o.requests, c, relay_step);
    r.relay_vesk_ms = median(relay.vesk);
    r.relay_tcp_ms = median(relay.tcp);
    r.lcs_ms = median(relay.other);
    stop_vesk(p, vesk, c);
}

} // namespace vb
