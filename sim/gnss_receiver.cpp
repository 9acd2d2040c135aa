// Simulated GNSS receiver: a pseudo-terminal whose slave side, in raw mode, is exposed as
// /dev/gnsspty0 (a symlink to /dev/pts/N), fed with NMEA sentences epoch by epoch, the way
// a receiver on a serial line sends them.
//
// Options: --link PATH    the symlink to create (default /dev/gnsspty0)
//          --rate HZ      epochs per second, 1 to 10 (default 1)
//          --replay FILE  replay a recording: '#' lines are skipped, every other line is
//                         sent as it stands (damaged lines and odd checksums included);
//                         an epoch ends where the time of fix changes
//          --loop         start the recording again at its end
//          --epochs N     stop sending after N epochs
//          --nofix N      built-in track: the first N epochs have no fix (status V)
//          --burst        no pacing: write as fast as the reader takes it
//          --hold         until "go" on stdin, send epochs without a fix (as a receiver
//                         does before its first fix), then the run proper
//          --echo         print every sentence written, as "sent SENTENCE"
// Stdout: "ready LINK PTS" once the device is there, "done" after the last epoch.
// Stdin commands, one a line: go | quit.  SIGINT or SIGTERM also ends it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "usage.h"

namespace {

using Clock = std::chrono::steady_clock;
using Epoch = std::vector<std::string>;

struct Options {
    std::string link = "/dev/gnsspty0";
    int rate = 1;
    std::string replay;
    bool loop = false;
    long epochs = -1;
    int nofix = 0;
    bool burst = false;
    bool hold = false;
    bool echo = false;
};

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    stop_requested = 1;
}

void say(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---- NMEA text ----

std::string with_checksum(const std::string &body)
{
    unsigned char sum = 0;
    for (char c : body)
        sum ^= (unsigned char)c;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

// ddmm.mmmm / dddmm.mmmm, rounded in whole ten-thousandths of a minute so that 60.0000
// minutes can never appear.
std::string angle(double value, int degree_digits)
{
    long units = std::lround(std::fabs(value) * 60.0 * 10000.0);
    long deg = units / (60L * 10000L);
    long rest = units % (60L * 10000L);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*ld%02ld.%04ld", degree_digits, deg, rest / 10000,
                  rest % 10000);
    return buf;
}

// The built-in track: a circle of about 110 m around a fixed point, once a minute at 1 Hz.
Epoch track_epoch(long n, int rate, bool fix)
{
    const double kPi = 3.14159265358979323846;
    double t = (double)n / rate;
    double lat = 48.1173 + 0.001 * std::sin(2 * kPi * t / 60.0);
    double lon = 11.5167 + 0.0015 * std::cos(2 * kPi * t / 60.0);

    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    long centis = (long)(std::chrono::duration_cast<std::chrono::milliseconds>(
                             now.time_since_epoch()).count() % 1000) / 10;
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char hms[48], dmy[40];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d.%02ld", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  centis);
    std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1,
                  utc.tm_year % 100);

    std::string la = angle(lat, 2), ns = lat < 0 ? "S" : "N";
    std::string lo = angle(lon, 3), ew = lon < 0 ? "W" : "E";
    if (!fix)
        return {with_checksum(std::string("GPGGA,") + hms + ",,,,,0,00,99.99,,,,,,"),
                with_checksum("GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99"),
                with_checksum(std::string("GPRMC,") + hms + ",V,,,,,,," + dmy + ",,,N")};
    return {with_checksum(std::string("GPGGA,") + hms + "," + la + "," + ns + "," + lo + "," +
                          ew + ",1,08,1.0,520.0,M,47.0,M,,"),
            with_checksum("GPGSA,A,3,02,05,07,12,13,15,24,30,,,,,1.8,1.0,1.5"),
            with_checksum(std::string("GPRMC,") + hms + ",A," + la + "," + ns + "," + lo + "," +
                          ew + ",0.50,90.0," + dmy + ",,,A")};
}

// ---- Recordings ----

// The time of fix a sentence carries, or "" for sentences without one (GSA, GSV, ...).
std::string fix_time(const std::string &line)
{
    if (line.size() < 7 || line[0] != '$')
        return "";
    std::string type = line.substr(3, 3);
    size_t want = type == "GLL" ? 5 : (type == "RMC" || type == "GGA" || type == "ZDA") ? 1 : 0;
    if (want == 0)
        return "";
    size_t at = 0;
    for (size_t i = 0; i < want; ++i) {
        at = line.find(',', at);
        if (at == std::string::npos)
            return "";
        ++at;
    }
    size_t end = line.find_first_of(",*", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool load_recording(const std::string &path, std::vector<Epoch> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line, current_time;
    Epoch epoch;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::string t = fix_time(line);
        if (!t.empty() && t != current_time) {
            if (!epoch.empty() && !current_time.empty()) {
                out.push_back(epoch);
                epoch.clear();
            }
            current_time = t;
        }
        epoch.push_back(line);
    }
    if (!epoch.empty())
        out.push_back(epoch);
    return true;
}

// ---- The device ----

struct Pty {
    int master_fd = -1;
    int slave_fd = -1;
    std::string slave_path;
};

// Serial devices belong to the dialout group, which gpsd keeps when it drops root; it
// needs that to open the device again after a receiver comes back.
void grant_like_a_serial_port(const std::string &path)
{
    if (const group *g = getgrnam("dialout")) {
        if (chown(path.c_str(), (uid_t)-1, g->gr_gid) == 0 && chmod(path.c_str(), 0660) == 0)
            return;
    }
    chmod(path.c_str(), 0666);
}

void close_pty(Pty &pty)
{
    if (pty.slave_fd >= 0)
        close(pty.slave_fd);
    if (pty.master_fd >= 0)
        close(pty.master_fd);
    pty.slave_fd = pty.master_fd = -1;
}

bool set_up_pty(Pty &pty)
{
    pty.master_fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master_fd < 0)
        return false;
    char name[128];
    if (grantpt(pty.master_fd) != 0 || unlockpt(pty.master_fd) != 0 ||
        ptsname_r(pty.master_fd, name, sizeof name) != 0)
        return false;
    pty.slave_path = name;
    // Held open so the line never hangs up while the reader (gpsd) comes and goes.
    pty.slave_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave_fd < 0)
        return false;
    termios tio{};
    if (tcgetattr(pty.slave_fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetspeed(&tio, B9600);
    if (tcsetattr(pty.slave_fd, TCSANOW, &tio) != 0)
        return false;
    grant_like_a_serial_port(name);
    int flags = fcntl(pty.master_fd, F_GETFL);
    return flags >= 0 && fcntl(pty.master_fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool open_pty(Pty &pty)
{
    if (set_up_pty(pty))
        return true;
    int saved = errno;
    close_pty(pty);
    errno = saved;
    return false;
}

bool make_link(const std::string &link, const std::string &target)
{
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        unlink(link.c_str());
    }
    return symlink(target.c_str(), link.c_str()) == 0;
}

void remove_link(const std::string &link, const std::string &target)
{
    char buf[256];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, (size_t)n) == target)
        unlink(link.c_str());
}

// A serial line keeps nothing for a reader that is not there: what the previous epoch
// left unread is thrown away, so a reader that comes late starts with current sentences.
void drop_unread(const Pty &pty, size_t previous_epoch_bytes)
{
    int queued = 0;
    if (previous_epoch_bytes > 0 && ioctl(pty.slave_fd, FIONREAD, &queued) == 0 &&
        (size_t)queued >= previous_epoch_bytes)
        tcflush(pty.slave_fd, TCIFLUSH);
}

// Writes all of `data`. In burst mode it waits for the reader; otherwise a full line
// loses the rest, as a serial line would.
void write_out(const Pty &pty, const std::string &data, bool wait_for_reader)
{
    size_t off = 0;
    while (off < data.size() && !stop_requested) {
        ssize_t n = write(pty.master_fd, data.data() + off, data.size() - off);
        if (n > 0) {
            off += (size_t)n;
        } else if (n < 0 && errno == EAGAIN && wait_for_reader) {
            pollfd pfd{pty.master_fd, POLLOUT, 0};
            poll(&pfd, 1, 200);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// ---- Main loop ----

class Receiver {
public:
    Receiver(const Options &opt, const Pty &pty, std::vector<Epoch> recording)
        : opt_(opt), pty_(pty), recording_(std::move(recording))
    {
    }

    void run()
    {
        bool going = !opt_.hold;
        Clock::time_point next = Clock::now();
        while (!stop_requested) {
            int wait_ms = finished_ ? 500 : ms_until(next);
            if (!serve_input(wait_ms, going))
                return;
            if (finished_ || Clock::now() < next)
                continue;
            if (going)
                send_epoch();
            else
                send_idle_epoch();
            next += std::chrono::microseconds(1000000 / opt_.rate);
            if ((going && opt_.burst) || Clock::now() > next + std::chrono::seconds(1))
                next = Clock::now();
        }
    }

private:
    static int ms_until(Clock::time_point t)
    {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
        return (int)std::max<long long>(0, d.count());
    }

    // Drains what the reader writes to the device and handles stdin; false on "quit".
    bool serve_input(int wait_ms, bool &going)
    {
        pollfd pfd[2] = {{pty_.master_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        nfds_t count = stdin_open_ ? 2 : 1;
        if (poll(pfd, count, wait_ms) <= 0)
            return true;
        char buf[512];
        if (pfd[0].revents & POLLIN)
            while (read(pty_.master_fd, buf, sizeof buf) > 0) {
            }
        if (count < 2 || !(pfd[1].revents & (POLLIN | POLLHUP)))
            return true;
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdin_open_ = false;
            return true;
        }
        pending_.append(buf, (size_t)n);
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::string cmd = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (cmd == "quit")
                return false;
            if (cmd == "go")
                going = true;
        }
        return true;
    }

    Epoch next_epoch()
    {
        if (recording_.empty())
            return track_epoch(sent_, opt_.rate, sent_ >= opt_.nofix);
        if (index_ >= recording_.size()) {
            if (!opt_.loop)
                return {};
            index_ = 0;
        }
        return recording_[index_++];
    }

    // gpsd needs sentences to know the device's protocol; a silent line before "go"
    // would leave it guessing when the run proper begins.
    void send_idle_epoch()
    {
        write_epoch(track_epoch(idle_++, opt_.rate, false), false);
    }

    void send_epoch()
    {
        Epoch epoch = (opt_.epochs >= 0 && sent_ >= opt_.epochs) ? Epoch{} : next_epoch();
        if (epoch.empty()) {
            finished_ = true;
            say("done");
            return;
        }
        write_epoch(epoch, opt_.burst);
        ++sent_;
    }

    void write_epoch(const Epoch &epoch, bool burst)
    {
        if (!burst)
            drop_unread(pty_, last_bytes_);
        std::string data;
        for (const auto &s : epoch) {
            data += s + "\r\n";
            if (opt_.echo)
                say("sent " + s);
        }
        write_out(pty_, data, burst);
        last_bytes_ = data.size();
    }

    const Options &opt_;
    const Pty &pty_;
    std::vector<Epoch> recording_;
    size_t index_ = 0;
    long sent_ = 0;
    long idle_ = 0;
    size_t last_bytes_ = 0;
    bool finished_ = false;
    bool stdin_open_ = true;
    std::string pending_;
};

// One option that takes a value, `value`, into `opt`: an empty result, or what is wrong.
std::string take_value(const std::string &a, const char *value, Options &opt)
{
    long n = 0;
    std::string why;
    if (a == "--link") {
        opt.link = value;
    } else if (a == "--replay") {
        opt.replay = value;
    } else if (a == "--rate") {
        why = sim::number_option(a, value, 1, 10, n);
        opt.rate = (int)n;
    } else if (a == "--epochs") {
        why = sim::number_option(a, value, 0, LONG_MAX, n);
        opt.epochs = n;
    } else if (a == "--nofix") {
        why = sim::number_option(a, value, 0, INT_MAX, n);
        opt.nofix = (int)n;
    }
    return why;
}

bool takes_value(const std::string &a)
{
    return a == "--link" || a == "--replay" || a == "--rate" || a == "--epochs" ||
           a == "--nofix";
}

// The options into `opt`: an empty result, or what is wrong with them.
std::string parse_options(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--loop")
            opt.loop = true;
        else if (a == "--burst")
            opt.burst = true;
        else if (a == "--hold")
            opt.hold = true;
        else if (a == "--echo")
            opt.echo = true;
        else if (!takes_value(a))
            return "unknown option " + a;
        else if (i + 1 == argc)
            return "option " + a + " needs a value";
        else if (std::string why = take_value(a, argv[++i], opt); !why.empty())
            return why;
    }
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    const char usage[] = "usage: gnss-receiver-sim [--link PATH] [--rate 1..10] "
                         "[--replay FILE [--loop]] [--epochs N] [--nofix N] [--burst] [--hold] "
                         "[--echo]  (a GNSS receiver, simulated, writing NMEA to a pty)";
    if (sim::wants_help(argc, argv))
        return sim::print_help(usage);
    Options opt;
    std::string why = parse_options(argc, argv, opt);
    if (!why.empty())
        return sim::usage_error("gnss-receiver-sim", why, usage);
    std::vector<Epoch> recording;
    if (!opt.replay.empty() && (!load_recording(opt.replay, recording) || recording.empty())) {
        std::fprintf(stderr, "gnss-receiver-sim: cannot read %s\n", opt.replay.c_str());
        return 1;
    }
    Pty pty;
    if (!open_pty(pty)) {
        std::perror("gnss-receiver-sim: /dev/ptmx");
        return 1;
    }
    if (!make_link(opt.link, pty.slave_path)) {
        std::fprintf(stderr, "gnss-receiver-sim: cannot link %s: %s\n", opt.link.c_str(),
                     std::strerror(errno));
        close_pty(pty);
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    say("ready " + opt.link + " " + pty.slave_path);
    Receiver(opt, pty, std::move(recording)).run();
    remove_link(opt.link, pty.slave_path);
    close_pty(pty);
    return 0;
}
