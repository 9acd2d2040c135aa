// The performance bench's parts: its peers, the figures of one round, the checks that
// make a figure count, and the two phases of a round (the feed; commands and idle).
#pragma once

#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "lcs_sim.h"
#include "peers.h"
#include "perf_support.h"
#include "process.h"

namespace vb {

struct Options {
    std::string vesk = vt::vesk_bin();
    int rounds = 3;
    int requests = 200;
    long sentences = 100000;
    int idle_s = 30;
    bool rivals = true;
    bool feed = true, commands = true; // the two phases of a round
    bool maps = false;                 // print where each subject's dirty pages are
};

// What the syslog receiver counts, by index, for each of two senders.
enum LogPattern { DATA_LEN, DATA_TYPE, LATITUDE, PARKED, GPSD_WATCH, ACCEPTING };
enum LogTag { TAG_VESK, TAG_FLOOR };
std::vector<std::string> log_patterns();
// The identities the receiver tells apart: syslog's default, each program's file name.
std::vector<std::string> log_tags(const Options &o);

// Everything that stays up for the whole run.
struct Peers {
    Peers(std::string scratch, const Options &o);
    bool start();

    std::string dir;
    LogCounter log;
    vt::BusDaemon bus;
    vt::AdapterSim adapter;
    vt::LcsSim lcs;
    vt::Process floor_tcp, floor_bus;
    int adapter_calls = 0; // "call powerup" lines the adapter has printed so far
    int lcs_connections = 0;
};

// Reasons why figures would not be honest: a reply that was not byte-exact, a call the
// adapter never saw, a position line lost. Any of them makes the run fail.
struct Checks {
    std::vector<std::string> problems;
    void fail(const std::string &what);
};

struct FeedFigures {
    double cpu_us_per_fix = 0;
    long dirty_kib = 0;
    long kept = 0;
    long expected = 0;
    long receives = 0; // receives logged (subjects that log them)
    int threads = 0;
    std::vector<std::pair<std::string, long>> dirty_maps; // KiB by what holds it
};

// The subjects of one feed, by name, and their figures.
using FeedGroup = std::map<std::string, FeedFigures>;
enum FeedKind { FLOOR_FEED, RIVAL_FEED };

// A PC's StartGPSLocation while a crowd holds the port open (perf_crowds.cpp), by
// crowd: none, 1,000 silent, 100 late, 20 still sending.
enum CrowdRow { CROWD_NONE, CROWD_SILENT, CROWD_LATE, CROWD_STILL_SENDING, crowd_rows_count };
struct CrowdFigures {
    double p50_ms[crowd_rows_count] = {};
    double p99_ms[crowd_rows_count] = {};
    size_t samples[crowd_rows_count] = {};
};

struct RoundFigures {
    CrowdFigures crowds;
    double pc_vesk_ms = 0, pc_tcp_ms = 0, pc_bus_ms = 0;
    double relay_vesk_ms = 0, relay_tcp_ms = 0, lcs_ms = 0;
    double idle_per_s = 0;
    FeedGroup feeds[2]; // by FeedKind
};

// The feed: a recording of `sentences` sentences (half of them GPRMC with a fix) replayed
// through gpsd to the subjects of a feed at once, so that they read the same stream at
// the same time. Two feeds a round: vesk with the minimal client, then (when installed)
// vesk with gpspipe and gpxlogger; the subjects start in an order that turns with the
// round.
struct FeedScript {
    std::string path;
    long fixes = 0;
    std::vector<std::string> expected; // the position lines' text after the time stamp
};
bool write_feed_script(const std::string &dir, long sentences, FeedScript &out);
std::vector<std::string> feed_subjects(FeedKind kind);
void feed_phase(Peers &p, const Options &o, const FeedScript &script, int round,
                RoundFigures &r, Checks &c);

// vesk against a silent gpsd: idle wake-ups, then the PC commands and the relay.
void command_phase(Peers &p, const Options &o, int round, RoundFigures &r, Checks &c);

// vesk with its port under each crowd in turn; a check fails unless every reply is
// byte-exact and vesk's descriptors come back after each crowd.
void crowd_phase(Peers &p, const Options &o, int round, CrowdFigures &f, Checks &c);
// The crowd rows of the report: p50 and p99 under each crowd against no crowd.
void crowd_rows(const std::vector<RoundFigures> &rounds);

std::string floor_feed_bin();

} // namespace vb
