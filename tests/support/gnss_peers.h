// The position feed's peers: the simulated GNSS receiver on a pty, Debian's real gpsd on
// it, and a scripted stand-in for gpsd on its TCP port.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace vt {

std::string receiver_sim_bin();
std::string gpsd_bin();
// A real receiver recording of sim/nmea/ (VESK_NMEA_DIR names another directory).
std::string nmea_recording(const std::string &name);

// gnss-receiver-sim: creates /dev/gnsspty0 (or --link PATH) and feeds it sentences.
class ReceiverSim {
public:
    bool start(const std::vector<std::string> &args = {});
    void stop() { proc_.reset(); }
    void go() { proc_->write_stdin("go\n"); }
    bool wait_done(Millis timeout) { return proc_ && proc_->wait_line("done", timeout); }
    // The sentences written so far (needs --echo).
    std::vector<std::string> sent() const;

private:
    std::unique_ptr<Process> proc_;
};

// gpsd -N -n -b on /dev/gnsspty0 (or `device`), with a control socket in `dir` so that it
// stays up while the device is missing and can be given it later. Off the D-Bus system bus.
class Gpsd {
public:
    explicit Gpsd(std::string dir) : dir_(std::move(dir)) {}
    // Waits until it accepts clients on 127.0.0.1:2947.
    bool start(Millis timeout = 10000ms) { return start_on("/dev/gnsspty0", timeout); }
    bool start_on(const std::string &device, Millis timeout = 10000ms);
    void kill() { proc_.reset(); }
    bool running() { return proc_ && proc_->running(); }
    // Hands gpsd a device through its control socket, as hotplug scripts do.
    bool add_device(const std::string &path = "/dev/gnsspty0");
    std::string log_path() const { return dir_ + "/gpsd.log"; }

private:
    std::string dir_;
    std::unique_ptr<Process> proc_;
};

// A TCP server on 127.0.0.1:2947 in gpsd's place: keeps what each connection sent and
// sends what the test tells it to.
class ScriptedGpsd {
public:
    ~ScriptedGpsd() { stop(); }
    bool listen();
    void stop();

    int connections() const;
    bool wait_connections(int n, Millis timeout = 5000ms) const;
    // Bytes received so far on connection `i` (0 = first).
    std::string received(int i) const;
    bool wait_received(int i, size_t bytes, Millis timeout = 5000ms) const;
    // True once the peer has closed connection `i`.
    bool closed_by_peer(int i) const;
    std::chrono::steady_clock::time_point accepted_at(int i) const;

    // On the latest connection.
    bool send(const std::string &bytes);
    void close_latest();

private:
    struct Conn {
        int fd = -1;
        std::string in;
        bool peer_closed = false;
        std::chrono::steady_clock::time_point accepted;
    };
    void run();
    void accept_one();
    void read_from(Conn &c);

    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Conn> conns_;
};

} // namespace vt
