// The simulated LCS server (sim/lcs_server.cpp) on GNSS_LCS_SERVER, driven by its stdin
// commands; its output shows exactly which bytes each connection brought.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace vt {

std::string lcs_sim_bin();

// One connection the simulated server took.
struct LcsConnection {
    std::string request; // what its first read brought
    size_t total = 0;    // every byte received on it, until the peer closed
};

class LcsSim {
public:
    // `command` is the first behaviour ("reply ok", "hang", ...); empty: its vocabulary.
    bool start(const std::string &command = "");
    void stop() { proc_.reset(); }
    // Sends a behaviour command and waits for its acknowledgement.
    bool command(const std::string &line, Millis timeout = 5000ms);
    // Waits until `n` connections have ended.
    bool wait_connections(int n, Millis timeout = 5000ms);
    // The connections that have ended, in order.
    std::vector<LcsConnection> connections() const;
    // Waits until a connection's first read has brought exactly `bytes` (it may still be open).
    bool wait_received(const std::string &bytes, Millis timeout = 5000ms);

private:
    std::unique_ptr<Process> proc_;
};

} // namespace vt
