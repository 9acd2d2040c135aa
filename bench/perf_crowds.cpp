// The crowd phase: a PC's StartGPSLocation, one connection each, while the port is held
// open by a crowd (1,000 silent connections; 100 that send their request after 5 s; 20
// that keep sending after theirs), against the same PC with no crowd, on one vesk. The
// PC's requests are paced over the crowd's whole life, so that the moments the crowd
// sends or is cut off are among them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>

#include "pc_crowd.h"
#include "pc_link.h"
#include "perf_bench.h"

namespace vb {

namespace {

constexpr uint16_t vesk_port = 7878;
// Between two requests of the PC: about 200 a second, light beside the crowd.
constexpr auto pace = 5ms;
const char *const crowd_titles[crowd_rows_count] = {"no crowd", "1000 silent", "100 late (5 s)",
                                                    "20 still sending"};

struct CrowdPlan {
    vt::CrowdKind kind;
    int size;
};
const CrowdPlan plans[crowd_rows_count] = {{vt::CrowdKind::silent, 0},
                                           {vt::CrowdKind::silent, 1000},
                                           {vt::CrowdKind::late, 100},
                                           {vt::CrowdKind::still_sending, 20}};

// Whether the crowd still does what it came for: late ones not all answered, still
// sending ones not all cut off.
bool crowd_active(const vt::PcCrowd &crowd, const CrowdPlan &plan)
{
    if (plan.kind == vt::CrowdKind::late)
        return crowd.ended() < plan.size;
    if (plan.kind == vt::CrowdKind::still_sending)
        return crowd.cut() < plan.size;
    return false;
}

bool settled(pid_t pid, int descriptors)
{
    return vt::wait_until(
        [&] {
            return vt::pc_port_connections() == 0 && vt::open_descriptors(pid) <= descriptors;
        },
        40000ms);
}

void one_crowd(Peers &p, const Options &o, CrowdRow row, pid_t pid, CrowdFigures &f, Checks &c)
{
    const CrowdPlan &plan = plans[row];
    const std::string ok = vt::nul_padded("cmd:StartGPSLocation,status:ok\n");
    int descriptors = vt::open_descriptors(pid);
    int calls = p.adapter.calls("powerup");
    vt::PcCrowd crowd(plan.kind, plan.size, "StartGPSLocation");
    if (plan.size > 0 && !crowd.open()) {
        c.fail(std::string("the crowd could not connect: ") + crowd_titles[row]);
        return;
    }
    std::vector<double> ms;
    while ((int)ms.size() < o.requests || crowd_active(crowd, plan)) {
        vt::PcExchange x = vt::pc_request("StartGPSLocation", 20000ms, vesk_port);
        if (!x.ok() || x.response != ok) {
            c.fail(std::string("a reply under the crowd was not byte-exact: ") + crowd_titles[row]);
            break;
        }
        ms.push_back(x.ms);
        std::this_thread::sleep_for(pace);
    }
    int members_sending = plan.kind == vt::CrowdKind::silent ? 0 : plan.size;
    if (members_sending && crowd.got_exactly(ok) != members_sending)
        c.fail(std::string("a crowd member did not get its 256 bytes: ") + crowd_titles[row]);
    if (!p.adapter.wait_call("powerup", 10000ms, calls + (int)ms.size() + members_sending))
        c.fail(std::string("the adapter did not see every powerup: ") + crowd_titles[row]);
    p.adapter_calls = p.adapter.calls("powerup");
    crowd.close();
    if (!settled(pid, descriptors))
        c.fail(std::string("vesk's descriptors did not come back after: ") + crowd_titles[row]);
    f.p50_ms[row] = percentile(ms, 50);
    f.p99_ms[row] = percentile(ms, 99);
    f.samples[row] = ms.size();
}

} // namespace

void crowd_phase(Peers &p, const Options &o, int round, CrowdFigures &f, Checks &c)
{
    std::string work = p.dir + "/crowds-" + std::to_string(round);
    mkdir(work.c_str(), 0755);
    vt::Process vesk;
    p.log.reset();
    // Parked, its port listening (the server's own thread may get there later) and its
    // status receiver on the bus, which connects on a thread of its own too.
    if (!vesk.start({o.vesk}, work) || !p.log.wait_count(TAG_VESK, PARKED, 1, 10000ms) ||
        !p.log.wait_count(TAG_VESK, ACCEPTING, 1, 10000ms) ||
        !p.adapter.notify_until_answered(9000 + round)) {
        c.fail("vesk did not come up for the crowd phase");
        return;
    }
    // The first call opens vesk's bus connection: its descriptors are settled after it.
    if (vt::pc_request("StartGPSLocation", 20000ms, vesk_port).response.size() != 256)
        c.fail("vesk's first reply in the crowd phase was not 256 bytes");
    for (int row = 0; row < crowd_rows_count; ++row)
        one_crowd(p, o, (CrowdRow)row, vesk.pid(), f, c);
    vesk.signal(SIGINT);
    int st = vesk.wait_exit(15000ms);
    if (!(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0))
        c.fail("vesk did not exit with status 0 after SIGINT (crowd phase)");
    p.adapter_calls = p.adapter.calls("powerup");
}

void crowd_rows(const std::vector<RoundFigures> &rounds)
{
    auto med = [&](auto pick) {
        std::vector<double> v;
        for (const auto &r : rounds)
            v.push_back(pick(r.crowds));
        return median(v);
    };
    for (int row = CROWD_SILENT; row < crowd_rows_count; ++row)
        for (bool p99 : {false, true}) {
            auto pick = [&](const CrowdFigures &f) { return p99 ? f.p99_ms[row] : f.p50_ms[row]; };
            auto none = [&](const CrowdFigures &f) {
                return p99 ? f.p99_ms[CROWD_NONE] : f.p50_ms[CROWD_NONE];
            };
            double ratio = med([&](const CrowdFigures &f) { return pick(f) / none(f); });
            std::string figure = std::string("PC Start ") + (p99 ? "p99, " : "p50, ") + crowd_titles[row];
            std::printf("%-30s %-34s %9.3f %9.3f %7.2fx  ms\n", figure.c_str(),
                        p99 ? "the same PC, no crowd (p99)" : "the same PC, no crowd (p50)",
                        med(none), med(pick), ratio);
        }
    double worst = 0;
    for (const auto &r : rounds)
        for (int row = 0; row < crowd_rows_count; ++row)
            worst = std::fmax(worst, r.crowds.p99_ms[row]);
    std::printf("PC answered under every crowd within 1.5 s at p99: %s (worst round's p99 "
                "%.3f ms)\n",
                worst <= 1500 ? "met" : "missed", worst);
}

} // namespace vb
