// vesk-bench-positions [--vesk PATH] [--positions N] [--env NAME=VALUE]... [--maps]
//
// Runs vesk in the test namespaces (private loopback, /dev/log, system bus and adapter)
// against a scripted gpsd stand-in on 127.0.0.1:2947 that answers the watch command and
// then sends N valid GPRMC sentences, one per write, each after the position line of the
// one before has come out on vesk's stdout. Reads vesk's resident memory and its open
// descriptors from /proc when it is idle and at checkpoints, and prints them; with --maps,
// also what each mapped file (and the anonymous memory) holds resident at the end.
// Exit status: 0 when every position was logged and vesk stopped with status 0;
// 1 otherwise (the figures are printed either way, as far as they go).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gnss_peers.h"
#include "peers.h"
#include "proc_stats.h"
#include "process.h"
#include "sandbox.h"
#include "syslog_sink.h"

using namespace std::chrono_literals;

namespace {

struct Sample {
    long positions = 0;
    long rss_kb = 0, hwm_kb = 0, anon_kb = 0, file_kb = 0, pss_kb = 0, uss_kb = 0;
    int fds = 0, threads = 0;
};

Sample sample(pid_t pid, long positions)
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::string status = vt::read_text(proc + "/status");
    Sample s;
    s.positions = positions;
    s.rss_kb = vt::proc_field(status, "VmRSS");
    s.hwm_kb = vt::proc_field(status, "VmHWM");
    s.anon_kb = vt::proc_field(status, "RssAnon");
    s.file_kb = vt::proc_field(status, "RssFile");
    s.threads = (int)vt::proc_field(status, "Threads");
    std::string rollup = vt::read_text(proc + "/smaps_rollup");
    s.pss_kb = vt::proc_field(rollup, "Pss");
    s.uss_kb = vt::proc_field(rollup, "Private_Clean") + vt::proc_field(rollup, "Private_Dirty");
    s.fds = vt::open_descriptors(pid);
    return s;
}

void print(const Sample &s)
{
    std::printf("%10ld %8ld %8ld %8ld %8ld %8ld %8ld %5d %7d\n", s.positions, s.rss_kb,
                s.hwm_kb, s.anon_kb, s.file_kb, s.pss_kb, s.uss_kb, s.fds, s.threads);
    std::fflush(stdout);
}

// The i-th sentence: a valid fix that moves, with a correct checksum.
std::string sentence(long i)
{
    char body[128];
    long t = i % 86400;
    std::snprintf(body, sizeof body,
                  "GPRMC,%02ld%02ld%02ld,A,48%06.3f,N,011%06.3f,E,022.4,084.4,230394,003.1,W",
                  t / 3600, t / 60 % 60, t % 60, 7.038 + (double)(i % 5000) * 0.01,
                  31.0 + (double)(i % 2000) * 0.01);
    unsigned sum = 0;
    for (const char *c = body; *c; ++c)
        sum ^= (unsigned char)*c;
    char out[160];
    std::snprintf(out, sizeof out, "$%s*%02X\r\n", body, sum);
    return out;
}

// Takes vesk's connection and its watch command on the stand-in, as gpsd would.
bool accept_watch(vt::ScriptedGpsd &gpsd)
{
    if (!gpsd.wait_connections(1, 10000ms) ||
        !gpsd.send("{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\","
                   "\"proto_major\":3,\"proto_minor\":14}\r\n"))
        return false;
    if (!gpsd.wait_received(0, 7, 10000ms) || gpsd.received(0).rfind("?WATCH=", 0) != 0) {
        std::fprintf(stderr, "no watch command from vesk (got \"%s\")\n",
                     gpsd.received(0).c_str());
        return false;
    }
    return gpsd.send("{\"class\":\"WATCH\",\"enable\":true,\"json\":false,\"nmea\":true,"
                     "\"raw\":0,\"scaled\":false,\"timing\":false,\"split24\":false,"
                     "\"pps\":true,\"device\":\"/dev/gnsspty0\"}\r\n");
}

// Rss, Pss and private KiB per mapped file, from /proc/PID/smaps, largest first.
void print_maps(pid_t pid)
{
    struct Use {
        std::string name;
        long rss = 0, pss = 0, priv = 0;
    };
    std::vector<Use> uses;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    Use *cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.find(':') == std::string::npos || line.find('-') < line.find(':')) {
            // A mapping's first line: range, perms, offset, dev, inode, then the name.
            std::istringstream f(line);
            std::string range, perms, off, dev, inode, name;
            f >> range >> perms >> off >> dev >> inode;
            std::getline(f >> std::ws, name);
            if (name.empty() || name[0] == '[')
                name = "[anonymous, heap, stacks]";
            cur = nullptr;
            for (auto &u : uses)
                if (u.name == name)
                    cur = &u;
            if (!cur) {
                uses.push_back({name});
                cur = &uses.back();
            }
            continue;
        }
        long kb = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        if (!cur)
            continue;
        if (line.rfind("Rss:", 0) == 0)
            cur->rss += kb;
        else if (line.rfind("Pss:", 0) == 0)
            cur->pss += kb;
        else if (line.rfind("Private_", 0) == 0)
            cur->priv += kb;
    }
    std::sort(uses.begin(), uses.end(), [](const Use &a, const Use &b) { return a.rss > b.rss; });
    std::printf("%8s %8s %8s  %s\n", "Rss", "Pss", "Private", "mapping (KiB)");
    for (const auto &u : uses)
        if (u.rss > 0)
            std::printf("%8ld %8ld %8ld  %s\n", u.rss, u.pss, u.priv, u.name.c_str());
}

long count_lines(const std::string &path)
{
    std::ifstream in(path);
    long n = 0;
    for (std::string l; std::getline(in, l);)
        ++n;
    return n;
}

struct Options {
    std::string vesk = vt::vesk_bin();
    long positions = 100000;
    std::vector<std::string> env;
    bool maps = false;
};

bool parse_options(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--vesk" && i + 1 < argc) {
            // vesk starts in its own working directory: a relative path would miss.
            char *full = realpath(argv[++i], nullptr);
            if (!full)
                return false;
            o.vesk = full;
            free(full);
        }
        else if (a == "--positions" && i + 1 < argc)
            o.positions = std::atol(argv[++i]);
        else if (a == "--env" && i + 1 < argc && std::strchr(argv[i + 1], '='))
            o.env.push_back(argv[++i]);
        else if (a == "--maps")
            o.maps = true;
        else
            return false;
    }
    return o.positions > 0;
}

bool is_checkpoint(long i, long total)
{
    return i == total || i == 1000 || (i % 10000 == 0);
}

// The scratch directory, removed on every way out.
struct Scratch {
    std::string dir = vt::make_temp_dir("vesk-bench-");
    ~Scratch() { vt::remove_tree(dir); }
};

int run(const Options &o)
{
    Scratch scratch;
    const std::string &dir = scratch.dir;
    std::string work = dir + "/work";
    if (dir.empty() || mkdir(work.c_str(), 0755) != 0)
        return 1;
    vt::SyslogSink log("/dev/log");
    vt::BusDaemon bus(dir);
    vt::AdapterSim adapter;
    vt::ScriptedGpsd gpsd;
    if (!log.ok() || !bus.start() || !adapter.start() || !gpsd.listen()) {
        std::fprintf(stderr, "peers did not start\n");
        return 1;
    }
    vt::Process vesk;
    if (!vesk.start({o.vesk}, work, o.env)) {
        std::fprintf(stderr, "cannot start %s\n", o.vesk.c_str());
        return 1;
    }
    if (!accept_watch(gpsd) || !log.wait_for("zelvori-vesk pthread_cond_wait here", 10000ms)) {
        std::fprintf(stderr, "vesk did not come up\n");
        return 1;
    }
    std::this_thread::sleep_for(500ms);

    std::printf("vesk: %s, %ld positions", o.vesk.c_str(), o.positions);
    for (const auto &e : o.env)
        std::printf(", %s", e.c_str());
    std::printf("\n");
    std::printf("%10s %8s %8s %8s %8s %8s %8s %5s %7s\n", "positions", "VmRSS", "VmHWM",
                "RssAnon", "RssFile", "Pss", "USS", "fds", "threads");
    std::printf("%10s %8s %8s %8s %8s %8s %8s\n", "", "KiB", "KiB", "KiB", "KiB", "KiB", "KiB");
    std::vector<Sample> samples{sample(vesk.pid(), 0)};
    print(samples.back());

    long done = 0;
    for (long i = 1; i <= o.positions; ++i) {
        if (!gpsd.send(sentence(i)) || !vesk.wait_line_count((size_t)i, 5000ms)) {
            std::fprintf(stderr, "position %ld was not logged\n", i);
            break;
        }
        done = i;
        if (i % 1000 == 0)
            log.clear();
        if (is_checkpoint(i, o.positions)) {
            samples.push_back(sample(vesk.pid(), i));
            print(samples.back());
        }
    }

    if (o.maps)
        print_maps(vesk.pid());
    long in_file = count_lines(work + "/test.txt");
    vesk.signal(SIGINT);
    int st = vesk.wait_exit(15000ms);
    bool clean = st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    gpsd.stop();

    const Sample &idle = samples.front(), &last = samples.back();
    const Sample &warm = samples.size() > 2 ? samples[1] : last;
    std::printf("test.txt lines: %ld; vesk exit after SIGINT: %s\n", in_file,
                clean ? "status 0" : "not clean");
    std::printf("idle VmRSS %ld KiB (USS %ld); after %ld positions %ld KiB (USS %ld); "
                "aim VmRSS <= 2560 KiB: %s\n",
                idle.rss_kb, idle.uss_kb, last.positions, last.rss_kb, last.uss_kb,
                last.rss_kb <= 2560 ? "met" : "missed");
    std::printf("from %ld to %ld positions: VmRSS %+ld KiB, USS %+ld KiB, fds %+d, "
                "threads %+d\n",
                warm.positions, last.positions, last.rss_kb - warm.rss_kb,
                last.uss_kb - warm.uss_kb, last.fds - warm.fds, last.threads - warm.threads);
    return done == o.positions && in_file == o.positions && clean ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: vesk-bench-positions [--vesk PATH] [--positions N] "
                             "[--env NAME=VALUE]... [--maps]\n");
        return 2;
    }
    vt::sandbox_enter(argc, argv);
    if (!vt::sandbox_skip_reason().empty()) {
        std::fprintf(stderr, "vesk-bench-positions: %s\n", vt::sandbox_skip_reason().c_str());
        return 1;
    }
    return run(o);
}
