// vesk-bench-perf [--vesk PATH] [--rounds N] [--requests N] [--sentences N]
//                 [--idle-seconds S] [--small] [--no-rivals] [--only feed|commands] [--maps]
//
// vesk against its floors and rivals, in the test namespaces (private loopback, /dev/log,
// system bus with the simulated adapter, the simulated LCS server, Debian's gpsd on the
// simulated receiver). Each round has two feeds (vesk beside the minimal client, then
// beside gpspipe and gpxlogger) and a command phase (idle wake-ups, then PC commands and
// relayed requests, one of each subject in turn), so a noisy machine hits all subjects
// alike; each figure is the median of the rounds, each ratio the median of the rounds'
// ratios. --only runs one phase; --maps adds where each subject's dirty pages are.
// Exit status: 0 when every reply was byte-exact, every call reached the adapter and
// every position line of vesk and of the minimal client was kept; 1 otherwise (the
// figures are printed either way); 2 for bad arguments.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "perf_bench.h"
#include "sandbox.h"

namespace vb {

std::vector<std::string> log_patterns()
{
    return {"gpsd_report_handler, data_len ", "gpsd_report_handler, data_type ",
            "latitude = ", "zelvori-vesk pthread_cond_wait here",
            "gpsd_report_handler, connect ok, assume gpsd watch nmea", "vesk start accept"};
}

std::vector<std::string> log_tags(const Options &o)
{
    return {o.vesk.substr(o.vesk.rfind('/') + 1), "vesk-floor-feed"};
}

std::string floor_feed_bin() { return vt::tool_path("VESK_FLOOR_FEED", VB_FLOOR_FEED_BIN); }

void Checks::fail(const std::string &what)
{
    if (problems.size() < 20)
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
    problems.push_back(what);
}

Peers::Peers(std::string scratch, const Options &o)
    : dir(std::move(scratch)), log(log_tags(o), log_patterns()), bus(dir)
{
}

bool Peers::start()
{
    return log.ok() && bus.start() && adapter.start() && lcs.start() &&
           floor_tcp.start({VB_FLOOR_TCP_BIN, "7879"}) && floor_tcp.wait_line("ready") &&
           floor_bus.start({VB_FLOOR_BUS_BIN}) && floor_bus.wait_line_prefix("ready ");
}

} // namespace vb

namespace {

using vb::FeedFigures;
using vb::RoundFigures;

// vesk starts in a working directory of its own: a relative path would miss.
bool set_vesk(vb::Options &o, const char *path)
{
    char *full = realpath(path, nullptr);
    if (full)
        o.vesk = full;
    free(full);
    return full != nullptr;
}

bool set_only(vb::Options &o, const char *phase)
{
    o.feed = std::strcmp(phase, "feed") == 0;
    o.commands = std::strcmp(phase, "commands") == 0;
    return o.feed || o.commands;
}

struct Flag {
    const char *name;
    bool (*set)(vb::Options &, const char *value); // value is null for a bare flag
    bool takes_value;
};

const Flag flags[] = {
    {"--vesk", set_vesk, true},
    {"--rounds",
     [](vb::Options &o, const char *v) {
         o.rounds = std::atoi(v);
         return o.rounds > 0;
     },
     true},
    {"--requests",
     [](vb::Options &o, const char *v) {
         o.requests = std::atoi(v);
         return o.requests > 0;
     },
     true},
    {"--sentences",
     [](vb::Options &o, const char *v) {
         // One second per epoch within a day keeps every time of fix distinct.
         o.sentences = std::atol(v);
         return o.sentences >= 2 && o.sentences <= 2 * 86400;
     },
     true},
    {"--idle-seconds",
     [](vb::Options &o, const char *v) {
         o.idle_s = std::atoi(v);
         return o.idle_s > 0;
     },
     true},
    {"--only", set_only, true},
    {"--maps",
     [](vb::Options &o, const char *) {
         o.maps = true;
         return true;
     },
     false},
    {"--no-rivals",
     [](vb::Options &o, const char *) {
         o.rivals = false;
         return true;
     },
     false},
    {"--small", [](vb::Options &, const char *) { return true; }, false}, // taken first
};

// --small is the smoke run: short versions of every figure. It is applied before the
// other options, so that an explicit --rounds (or any other) still counts.
void make_small(vb::Options &o)
{
    o.rounds = 2;
    o.requests = 20;
    o.sentences = 10000;
    o.idle_s = 5;
}

const Flag *find_flag(const char *name)
{
    for (const Flag &f : flags)
        if (std::strcmp(name, f.name) == 0)
            return &f;
    return nullptr;
}

bool parse_options(int argc, char **argv, vb::Options &o)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--small") == 0)
            make_small(o);
    for (int i = 1; i < argc; ++i) {
        const Flag *f = find_flag(argv[i]);
        if (!f || (f->takes_value && i + 1 >= argc))
            return false;
        if (!f->set(o, f->takes_value ? argv[++i] : nullptr))
            return false;
    }
    return true;
}

bool rivals_installed()
{
    return access("/usr/bin/gpspipe", X_OK) == 0 && access("/usr/bin/gpxlogger", X_OK) == 0;
}

// ---- Report ----

using Pick = std::function<double(const RoundFigures &)>;

double median_of(const std::vector<RoundFigures> &rounds, const Pick &pick)
{
    std::vector<double> v;
    for (const auto &r : rounds)
        v.push_back(pick(r));
    return vb::median(v);
}

const FeedFigures *find_feed(const RoundFigures &r, vb::FeedKind kind, const std::string &name)
{
    auto it = r.feeds[kind].find(name);
    return it == r.feeds[kind].end() ? nullptr : &it->second;
}

Pick cpu_pick(vb::FeedKind kind, const std::string &name)
{
    return [=](const RoundFigures &r) {
        const FeedFigures *f = find_feed(r, kind, name);
        return f ? f->cpu_us_per_fix : NAN;
    };
}

Pick dirty_pick(vb::FeedKind kind, const std::string &name)
{
    return [=](const RoundFigures &r) {
        // -1: the subject was gone when the feed ended (gpsd cuts off a client that falls
        // too far behind), so its memory is not known.
        const FeedFigures *f = find_feed(r, kind, name);
        return f && f->dirty_kib >= 0 ? (double)f->dirty_kib : NAN;
    };
}

void row(const std::string &figure, const std::string &floor_name, double floor, double vesk,
         double ratio, const char *unit)
{
    std::printf("%-30s %-34s %9.3f %9.3f %7.2fx  %s\n", figure.c_str(), floor_name.c_str(),
                floor, vesk, ratio, unit);
}

void detail(const std::string &what, double value)
{
    std::printf("%-30s %-34s %9.3f\n", "", ("  " + what).c_str(), value);
}

// A figure against its floor: medians of both and the median of the rounds' ratios.
double ratio_row(const std::vector<RoundFigures> &rounds, const std::string &figure,
                 const std::string &floor_name, const Pick &floor, const Pick &vesk,
                 const char *unit)
{
    Pick ratio = [&](const RoundFigures &r) { return vesk(r) / floor(r); };
    double m = median_of(rounds, ratio);
    row(figure, floor_name, median_of(rounds, floor), median_of(rounds, vesk), m, unit);
    return m;
}

void print_round(int n, const RoundFigures &r)
{
    std::printf("round %d:", n);
    if (r.pc_vesk_ms > 0)
        std::printf(" PC %.3f ms (TCP %.3f + bus %.3f); relay %.3f ms (TCP %.3f, LCS %.3f);"
                    " idle %.2f/s",
                    r.pc_vesk_ms, r.pc_tcp_ms, r.pc_bus_ms, r.relay_vesk_ms, r.relay_tcp_ms,
                    r.lcs_ms, r.idle_per_s);
    if (r.crowds.samples[vb::CROWD_NONE] > 0)
        std::printf("; PC p50/p99 ms: no crowd %.3f/%.3f, silent %.3f/%.3f, late %.3f/%.3f,"
                    " still sending %.3f/%.3f",
                    r.crowds.p50_ms[0], r.crowds.p99_ms[0], r.crowds.p50_ms[1],
                    r.crowds.p99_ms[1], r.crowds.p50_ms[2], r.crowds.p99_ms[2],
                    r.crowds.p50_ms[3], r.crowds.p99_ms[3]);
    std::printf("\n");
    const char *feed_names[] = {"floor feed", "rival feed"};
    for (int k : {vb::FLOOR_FEED, vb::RIVAL_FEED})
        for (const auto &[name, f] : r.feeds[k])
            std::printf("  %s, %-15s %7.2f us/fix, Private_Dirty %4ld KiB, %d threads, "
                        "%ld of %ld lines kept, %ld receives logged\n",
                        feed_names[k], name.c_str(), f.cpu_us_per_fix, f.dirty_kib, f.threads,
                        f.kept, f.expected, f.receives);
    std::fflush(stdout);
}

struct Ratios {
    double relay_excess = NAN, cpu = NAN, dirty = NAN, idle = NAN;
};

void command_rows(const std::vector<RoundFigures> &rounds, Ratios &out)
{
    ratio_row(rounds, "PC StartGPSLocation p50", "TCP + one bus call",
              [](const RoundFigures &r) { return r.pc_tcp_ms + r.pc_bus_ms; },
              [](const RoundFigures &r) { return r.pc_vesk_ms; }, "ms");
    detail("TCP round trip", median_of(rounds, [](const RoundFigures &r) { return r.pc_tcp_ms; }));
    detail("bus call on an open connection",
           median_of(rounds, [](const RoundFigures &r) { return r.pc_bus_ms; }));
    ratio_row(rounds, "relayed request p50", "10 ms pause + TCP",
              [](const RoundFigures &r) { return 10.0 + r.relay_tcp_ms; },
              [](const RoundFigures &r) { return r.relay_vesk_ms; }, "ms");
    detail("LCS round trip (for the record)",
           median_of(rounds, [](const RoundFigures &r) { return r.lcs_ms; }));
    out.relay_excess = median_of(rounds, [](const RoundFigures &r) {
        return r.relay_vesk_ms - (10.0 + r.relay_tcp_ms);
    });
}

void feed_rows(const std::vector<RoundFigures> &rounds, const vb::Options &o, Ratios &out)
{
    using vb::FLOOR_FEED;
    using vb::RIVAL_FEED;
    out.cpu = ratio_row(rounds, "CPU per fix", "minimal client, same feed",
                        cpu_pick(FLOOR_FEED, "minimal client"), cpu_pick(FLOOR_FEED, "vesk"), "us");
    if (o.rivals)
        for (const char *rival : {"gpspipe", "gpxlogger"})
            ratio_row(rounds, "CPU per fix", std::string(rival) + ", same feed",
                      cpu_pick(RIVAL_FEED, rival), cpu_pick(RIVAL_FEED, "vesk"), "us");
    if (o.rivals)
        out.dirty = ratio_row(rounds, "Private_Dirty after the feed", "gpxlogger, same feed",
                              dirty_pick(RIVAL_FEED, "gpxlogger"), dirty_pick(RIVAL_FEED, "vesk"),
                              "KiB");
    ratio_row(rounds, "Private_Dirty after the feed", "minimal client, same feed",
              dirty_pick(FLOOR_FEED, "minimal client"), dirty_pick(FLOOR_FEED, "vesk"), "KiB");
}

void print_targets(const Ratios &r, const vb::Options &o)
{
    auto verdict = [](bool met) { return met ? "met" : "missed"; };
    std::printf("\n");
    if (o.commands)
        std::printf("relay above its floor: %+.3f ms (aim: at most +0.5 ms): %s\n",
                    r.relay_excess, verdict(r.relay_excess <= 0.5));
    if (o.feed)
        std::printf("CPU per fix against the minimal client: %.2fx (aim: at most 1.05x): %s\n",
                    r.cpu, verdict(r.cpu <= 1.05));
    if (o.feed && o.rivals)
        std::printf("Private_Dirty against gpxlogger: %.2fx (aim: at most 1.0x): %s\n", r.dirty,
                    verdict(r.dirty <= 1.0));
    if (o.commands)
        std::printf("idle wake-ups: %.2f per second (aim: at most 0.05): %s\n", r.idle,
                    verdict(r.idle <= 0.05));
}

// Where the last round's subjects hold their dirty pages, side by side.
void print_maps(const RoundFigures &r)
{
    const char *feed_names[] = {"floor feed", "rival feed"};
    for (int k : {vb::FLOOR_FEED, vb::RIVAL_FEED})
        for (const auto &[name, f] : r.feeds[k]) {
            std::printf("\nPrivate_Dirty of %s (%s), KiB:\n", name.c_str(), feed_names[k]);
            for (const auto &[what, kib] : f.dirty_maps)
                std::printf("%8ld  %s\n", kib, what.c_str());
        }
}

void print_report(const std::vector<RoundFigures> &rounds, const vb::Options &o)
{
    std::printf("\nmedians of %zu rounds, %ld cores\n", rounds.size(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-30s %-34s %9s %9s %8s\n", "figure", "floor or rival", "floor", "vesk", "ratio");
    Ratios ratios;
    if (o.commands)
        command_rows(rounds, ratios);
    if (o.feed)
        feed_rows(rounds, o, ratios);
    if (o.commands) {
        ratios.idle = median_of(rounds, [](const RoundFigures &r) { return r.idle_per_s; });
        std::printf("%-30s %-34s %9.3f %9.3f %8s  per second\n", "idle wake-ups", "none", 0.0,
                    ratios.idle, "-");
        vb::crowd_rows(rounds);
    }
    print_targets(ratios, o);
    if (o.maps && !rounds.empty())
        print_maps(rounds.back());
}

int run(vb::Options &o)
{
    // A program built moments ago sits in dirty page-cache pages until writeback, and a
    // process that alone maps them has them counted as its Private_Dirty.
    sync();
    std::string dir = vt::make_temp_dir("vesk-perf-");
    struct Cleanup {
        std::string d;
        ~Cleanup() { vt::remove_tree(d); }
    } cleanup{dir};
    vb::Peers peers(dir, o);
    vb::FeedScript script;
    if (dir.empty() || !peers.start() || !vb::write_feed_script(dir, o.sentences, script)) {
        std::fprintf(stderr, "vesk-bench-perf: the peers or the feed could not be set up\n");
        return 1;
    }
    std::printf("vesk-bench-perf: %s; %d rounds; %d requests of each kind; %ld sentences "
                "(%ld GPRMC with a fix); idle window %d s; rivals: %s\n",
                o.vesk.c_str(), o.rounds, o.requests, o.sentences, script.fixes, o.idle_s,
                o.rivals ? "gpspipe, gpxlogger" : "none (gpsd-clients not installed)");
    std::fflush(stdout);
    vb::Checks checks;
    std::vector<RoundFigures> rounds;
    for (int n = 0; n < o.rounds; ++n) {
        RoundFigures r;
        if (o.feed)
            vb::feed_phase(peers, o, script, n, r, checks);
        if (o.commands)
            vb::command_phase(peers, o, n, r, checks);
        if (o.commands)
            vb::crowd_phase(peers, o, n, r.crowds, checks);
        print_round(n + 1, r);
        rounds.push_back(r);
    }
    print_report(rounds, o);
    if (checks.problems.empty())
        std::printf("\nchecks: none failed%s%s\n",
                    o.commands ? "; every reply byte-exact, every call seen by its peer" : "",
                    o.feed ? "; every position line of vesk and the minimal client kept" : "");
    else
        std::printf("\nchecks: %zu failed (see above)\n", checks.problems.size());
    return checks.problems.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    vb::Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: vesk-bench-perf [--vesk PATH] [--rounds N] [--requests N] "
                             "[--sentences N] [--idle-seconds S] [--small] [--no-rivals] "
                             "[--only feed|commands] [--maps]\n");
        return 2;
    }
    o.rivals = o.rivals && rivals_installed();
    vt::sandbox_enter(argc, argv);
    if (!vt::sandbox_skip_reason().empty()) {
        std::fprintf(stderr, "vesk-bench-perf: %s\n", vt::sandbox_skip_reason().c_str());
        return 1;
    }
    return run(o);
}
