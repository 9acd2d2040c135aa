// System tests run each test binary inside new network, mount, PID and IPC namespaces, so
// the fixed port, socket names, /dev/log, /dev/gnsspty0 and gpsd's shared memory belong to
// that run alone and every process started there dies with it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vt {

// Called first in main(). Outside the namespaces it re-executes the program inside them
// and does not return; when that is impossible it returns and sandbox_skip_reason() says
// why. Inside, it sets up loopback and a private /dev (with devpts). /tmp stays shared:
// the source and build trees may live there.
void sandbox_enter(int argc, char **argv);

// Empty inside the namespaces; otherwise why system tests cannot run here.
const std::string &sandbox_skip_reason();

// Sets the datagram queue (net.unix.max_dgram_qlen) that log sockets made from now on in
// this network namespace take: the namespaces start with 512, the value systemd sets on
// a board, rather than the kernel's 10.
bool set_log_queue(int datagrams);

// True under CI=true: there a test that cannot run is a failure, so a green run means
// the tests ran.
bool skips_are_failures();

// Sets a sysctl of this network namespace (`name` under /proc/sys, such as
// "net/ipv4/tcp_syncookies") for the scope, and puts the value from before back after it,
// so that the next test of the process starts as the namespace did.
class NetSysctl {
public:
    NetSysctl(std::string name, const std::string &value);
    ~NetSysctl();
    NetSysctl(const NetSysctl &) = delete;
    NetSysctl &operator=(const NetSysctl &) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_, before_;
    bool ok_ = false;
};

} // namespace vt

// Skips the test with a message, or fails it under CI=true.
#define VT_CANNOT_RUN(why)                                                                 \
    do {                                                                                   \
        if (::vt::skips_are_failures())                                                    \
            GTEST_FAIL() << "cannot run under CI: " << why;                                \
        else                                                                               \
            GTEST_SKIP() << why;                                                           \
    } while (0)

namespace vt {

} // namespace vt
