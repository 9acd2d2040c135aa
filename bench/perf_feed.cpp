// The feed phase: one recording replayed as fast as gpsd reads it, through Debian's gpsd,
// to every subject at once: vesk, the minimal C client and, when installed, gpspipe and
// gpxlogger. They read the same stream at the same time, so load from elsewhere on the
// machine hits them alike. Each feed has a fresh receiver, gpsd and working directories.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "gnss_peers.h"
#include "nmea_expect.h"
#include "perf_bench.h"

namespace vb {

namespace {

using Clock = std::chrono::steady_clock;

std::string with_checksum(const std::string &body)
{
    unsigned sum = 0;
    for (char ch : body)
        sum ^= (unsigned char)ch;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

// Epoch i: a GGA and an RMC with a fix, one second after epoch i - 1, on a small track.
std::string epoch_text(long i)
{
    char hms[64], la[32], lo[32];
    std::snprintf(hms, sizeof hms, "%02ld%02ld%02ld.00", i / 3600, i / 60 % 60, i % 60);
    std::snprintf(la, sizeof la, "48%06.3f", 7.038 + (double)(i % 5000) * 0.01);
    std::snprintf(lo, sizeof lo, "011%06.3f", 31.0 + (double)(i % 2000) * 0.01);
    std::string at = std::string(hms) + "," + la + ",N," + lo + ",E,";
    return with_checksum("GPGGA," + at + "1,08,1.0,520.0,M,47.0,M,,") + "\n" +
           with_checksum("GPRMC," + std::string(hms) + ",A," + la + ",N," + lo +
                         ",E,0.50,90.0,220124,,,A") + "\n";
}

long count_lines_with(const std::string &path, const std::string &a, const std::string &b)
{
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    return n;
}

long count_occurrences(const std::string &path, const std::string &needle)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    long n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// ---- Subjects ----

struct Subject {
    std::string name;
    std::vector<std::string> argv;
    std::string output;     // the file its kept lines go to
    std::string needle;     // what marks a kept line in it ("" for every line)
    std::string needle_too; // and a second mark the same line must hold
    int tag = -1;           // its syslog identity (LogTag), for those that log receives
};

Subject make_subject(const std::string &name, const Options &o, const std::string &work)
{
    const std::string gpsd_url = "127.0.0.1:2947:/dev/gnsspty0";
    if (name == "vesk")
        return {name, {o.vesk}, work + "/test.txt", "", "", TAG_VESK};
    if (name == "minimal client")
        return {name, {floor_feed_bin()}, work + "/test.txt", "", "", TAG_FLOOR};
    if (name == "gpspipe")
        return {name,
                {"/usr/bin/gpspipe", "-r", "-o", work + "/gpspipe.nmea", gpsd_url},
                work + "/gpspipe.nmea", "$GPRMC,", ",A,", -1};
    return {name,
            {"/usr/bin/gpxlogger", "-e", "sockets", "-f", work + "/track.gpx", gpsd_url},
            work + "/track.gpx", "<trkpt", "", -1};
}

long kept_lines(const Subject &s)
{
    if (s.needle.empty())
        return count_occurrences(s.output, "\n");
    if (s.needle_too.empty())
        return count_occurrences(s.output, s.needle);
    return count_lines_with(s.output, s.needle, s.needle_too);
}

// A subject during a feed: its process and its CPU time when the feed began.
struct Running {
    Subject s;
    vt::Process proc;
    double cpu0 = 0;
};
using Subjects = std::vector<std::unique_ptr<Running>>;

// ---- One feed ----

// Waits until the subject is connected to gpsd and woken by its stream (the receiver's
// epochs without a fix, sent while it holds).
bool wait_streaming(pid_t pid)
{
    if (!vt::wait_until([&] { return connected_to(pid, 2947); }, 15000ms))
        return false;
    long base = context_switches(pid);
    return vt::wait_until([&] { return context_switches(pid) >= base + 5; }, 15000ms);
}

// Waits until every line is kept, or until neither the lines nor the CPU time have
// moved for 3 s (lines lost: the count says how many).
long wait_kept(const Subject &s, pid_t pid, long expected)
{
    long kept = kept_lines(s);
    double cpu = cpu_us(pid);
    auto still_since = Clock::now();
    auto end = Clock::now() + std::chrono::minutes(5);
    while (kept < expected && Clock::now() < end && Clock::now() - still_since < 3s) {
        std::this_thread::sleep_for(100ms);
        long k = kept_lines(s);
        double c = cpu_us(pid);
        if (k != kept || c != cpu)
            still_since = Clock::now();
        kept = k;
        cpu = c;
    }
    return kept;
}

// SIGINT for vesk (its shutdown, which must end in status 0), SIGTERM for the others.
void stop_subject(Running &r, Checks &c)
{
    r.proc.signal(r.s.name == "vesk" ? SIGINT : SIGTERM);
    int st = r.proc.wait_exit(15000ms);
    if (r.s.name == "vesk" && !(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0))
        c.fail("vesk did not exit with status 0 after SIGINT at the end of a feed");
    r.proc.kill_now();
}

// What a subject's position lines show: all of them there, each a time stamp and the
// expected text in order; only some missing, every one kept as expected and in order
// (reports gpsd did not hand over: it drops what a client in a burst has no room for,
// and cuts off one that falls too far behind); or a line that is wrong.
enum LinesSeen { LINES_ALL, LINES_MISSING, LINES_WRONG };

struct LinesFound {
    LinesSeen seen = LINES_ALL;
    size_t kept = 0;
    size_t bad = 0; // lines not at their place
};

LinesFound judge_lines(const Subject &s, const FeedScript &script)
{
    auto lines = vt::recording_lines(s.output);
    LinesFound f;
    f.kept = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        f.bad += i >= script.expected.size() ||
                 !vt::is_position_line(lines[i], script.expected[i]);
    if (f.bad == 0 && lines.size() == script.expected.size())
        return f;
    size_t at = 0; // every kept line found, in order, among the expected ones
    for (const auto &line : lines) {
        while (at < script.expected.size() && !vt::is_position_line(line, script.expected[at]))
            ++at;
        if (at == script.expected.size()) {
            f.seen = LINES_WRONG;
            return f;
        }
        ++at;
    }
    f.seen = LINES_MISSING;
    return f;
}

void fail_lines(const Subject &s, const FeedScript &script, const LinesFound &f, Checks &c)
{
    c.fail(s.name + ": " + std::to_string(f.kept) + " position lines of " +
           std::to_string(script.expected.size()) + ", " + std::to_string(f.bad) +
           " not as expected" +
           (f.seen == LINES_MISSING ? " (lines missing, every kept one as expected)" : ""));
}

struct FeedRig {
    vt::ReceiverSim receiver;
    std::unique_ptr<vt::Gpsd> gpsd;
};

bool start_rig(FeedRig &rig, const std::string &dir, const FeedScript &script)
{
    rig.gpsd = std::make_unique<vt::Gpsd>(dir);
    return rig.receiver.start({"--burst", "--hold", "--rate", "10", "--replay", script.path,
                               "--epochs", std::to_string(script.fixes)}) &&
           rig.gpsd->start();
}

// Every subject in a working directory of its own, started in turn from `first`.
bool start_subjects(const Options &o, FeedKind kind, const std::string &dir, size_t first,
                    Subjects &out)
{
    auto names = feed_subjects(kind);
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string &name = names[(k + first) % names.size()];
        std::string work = dir + "/" + std::to_string(k);
        auto r = std::make_unique<Running>();
        r->s = make_subject(name, o, work);
        if (mkdir(work.c_str(), 0755) != 0 || !r->proc.start(r->s.argv, work))
            return false;
        out.push_back(std::move(r));
    }
    for (const auto &r : out)
        if (!wait_streaming(r->proc.pid()))
            return false;
    return true;
}

FeedFigures figures_of(Peers &p, Running &r, const FeedScript &script)
{
    FeedFigures f;
    f.expected = script.fixes;
    f.kept = wait_kept(r.s, r.proc.pid(), script.fixes);
    f.cpu_us_per_fix = (cpu_us(r.proc.pid()) - r.cpu0) / (double)script.fixes;
    f.dirty_kib = private_dirty_kib(r.proc.pid());
    f.dirty_maps = dirty_by_mapping(r.proc.pid());
    f.threads = thread_count(r.proc.pid());
    f.receives = r.s.tag >= 0 ? p.log.count((size_t)r.s.tag, DATA_LEN) : 0;
    return f;
}

} // namespace

bool write_feed_script(const std::string &dir, long sentences, FeedScript &out)
{
    out.path = dir + "/feed.nmea";
    out.fixes = sentences / 2;
    std::ofstream f(out.path);
    f << "# The bench's feed: GGA and RMC with a fix, once a second\n";
    for (long i = 0; i < out.fixes; ++i)
        f << epoch_text(i);
    f.close();
    out.expected.clear();
    for (const auto &pos : vt::valid_rmc_positions(vt::recording_lines(out.path)))
        out.expected.push_back(vt::position_suffix(pos));
    return f.good() && (long)out.expected.size() == out.fixes;
}

std::vector<std::string> feed_subjects(FeedKind kind)
{
    if (kind == FLOOR_FEED)
        return {"vesk", "minimal client"};
    return {"vesk", "gpspipe", "gpxlogger"};
}

namespace {

// One feed. The minimal client's lines are checked like vesk's, except that when
// `floor_missed` is given and it only missed lines (LINES_MISSING), that count is put
// there instead of a failed check, for the caller to run the feed again.
void one_feed(Peers &p, const Options &o, const FeedScript &script, FeedKind kind, int round,
              const std::string &name, FeedGroup &out, Checks &c, long *floor_missed = nullptr)
{
    std::string dir = p.dir + "/feed-" + name;
    FeedRig rig;
    Subjects subjects;
    if (mkdir(dir.c_str(), 0755) != 0 || !start_rig(rig, dir, script) ||
        !start_subjects(o, kind, dir, (size_t)round, subjects)) {
        c.fail("a feed could not start (receiver, gpsd or a subject)");
        return;
    }
    p.log.reset();
    for (auto &s : subjects)
        s->cpu0 = cpu_us(s->proc.pid());
    rig.receiver.go();
    if (!rig.receiver.wait_done(std::chrono::minutes(10)))
        c.fail("the receiver did not finish its epochs");
    for (auto &s : subjects)
        out[s->s.name] = figures_of(p, *s, script);
    for (auto &s : subjects) {
        stop_subject(*s, c);
        auto &f = out[s->s.name];
        f.kept = std::max(f.kept, kept_lines(s->s)); // what a rival flushed only on exit
        if (s->s.tag < 0)
            continue;
        LinesFound lines = judge_lines(s->s, script);
        if (s->s.tag == TAG_FLOOR && floor_missed && lines.seen == LINES_MISSING)
            *floor_missed = (long)(script.expected.size() - lines.kept);
        else if (lines.seen != LINES_ALL)
            fail_lines(s->s, script, lines, c);
    }
}

// The floor feed, run again (at most twice) when the minimal client only missed lines that
// gpsd did not hand it: a floor that lost part of the feed did less work than vesk, so its
// figures would not count. vesk's lines are checked in every run of it.
void floor_feed(Peers &p, const Options &o, const FeedScript &script, int round,
                FeedGroup &out, Checks &c)
{
    constexpr int runs = 3;
    for (int run = 1; run <= runs; ++run) {
        long missed = 0;
        out.clear();
        std::string name = std::to_string(round) + "-floor-" + std::to_string(run);
        one_feed(p, o, script, FLOOR_FEED, round, name, out, c, run < runs ? &missed : nullptr);
        if (missed == 0)
            return;
        std::printf("round %d: the minimal client missed %ld of %zu position lines, every "
                    "kept one as expected; its feed again (%d of at most %d)\n",
                    round + 1, missed, script.expected.size(), run + 1, runs);
        std::fflush(stdout);
    }
}

} // namespace

void feed_phase(Peers &p, const Options &o, const FeedScript &script, int round,
                RoundFigures &r, Checks &c)
{
    floor_feed(p, o, script, round, r.feeds[FLOOR_FEED], c);
    if (o.rivals)
        one_feed(p, o, script, RIVAL_FEED, round, std::to_string(round) + "-rival",
                 r.feeds[RIVAL_FEED], c);
}

} // namespace vb
