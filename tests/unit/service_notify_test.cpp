#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "notify_socket.h"
#include "service_notify.h"

using namespace std::chrono_literals;

namespace {

struct LatchCase {
    unsigned before;
    ServicePart part;
    bool completes;
};

TEST(ServiceNotify, StartUpCompletesOnceWhenTheLastPartIsMarked)
{
    const LatchCase cases[] = {
        {0, SERVICE_WORKERS_STARTED, true},
        // The same part twice completes nothing.
        {SERVICE_WORKERS_STARTED, SERVICE_WORKERS_STARTED, false},
        // Already complete: a part marked late sends nothing more.
        {service_parts_all, SERVICE_WORKERS_STARTED, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "before " << c.before << ", part " << c.part);
        EXPECT_EQ(completes_start_up(c.before, c.part), c.completes);
    }
}

TEST(ServiceNotify, TheStatusLineJoinsTheSetPartsInTheirOrder)
{
    struct Case {
        const char *parts[status_part_count];
        const char *line;
    };
    const Case cases[] = {
        {{nullptr, nullptr, nullptr, nullptr}, ""},
        {{status_port_listening, nullptr, nullptr, nullptr}, "port 7878 listening"},
        {{nullptr, status_gpsd_waiting, "", status_positions_written},
         "gpsd waiting, positions written"},
        {{status_port_retrying, status_gpsd_linked, status_bus_lost, status_append_failing},
         "port 7878 busy, retrying, gpsd linked, bus lost, append failing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        char buf[160];
        status_line(c.parts, buf, sizeof buf);
        EXPECT_STREQ(buf, c.line);
    }
    // Cut to fit, and always terminated.
    const char *all[status_part_count] = {status_port_listening, status_gpsd_linked,
                                          status_bus_linked, status_positions_written};
    char small[12];
    status_line(all, small, sizeof small);
    EXPECT_EQ(std::strlen(small), 0u) << "a part that does not fit is left out whole";
}

struct AddressCase {
    const char *name;
    std::string where;
    bool ok;
    std::string path; // sun_path's bytes the address counts
};

TEST(ServiceNotify, TheManagersAddressIsAPathOrAnAbstractNameThatFits)
{
    const std::string longest_path = "/" + std::string(106, 'p');
    const std::string longest_name = "@" + std::string(106, 'a');
    const AddressCase cases[] = {
        {"the system manager's path", "/run/systemd/notify", true,
         std::string("/run/systemd/notify\0", 20)},
        {"an abstract name, no NUL after it", "@vesk-manager", true,
         std::string("\0vesk-manager", 13)},
        {"the longest path, with its NUL", longest_path, true, longest_path + '\0'},
        {"the longest abstract name", longest_name, true, '\0' + longest_name.substr(1)},
        {"a path one byte too long", longest_path + "p", false, ""},
        {"an abstract name one byte too long", longest_name + "a", false, ""},
        {"far longer than any address", "/" + std::string(4096, 'x'), false, ""},
        {"empty", "", false, ""},
        {"a root alone", "/", false, ""},
        {"an empty abstract name", "@", false, ""},
        {"a relative path", "run/systemd/notify", false, ""},
        {"another address family", "vsock:2:1234", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_un addr;
        std::memset(&addr, 0x5a, sizeof addr);
        socklen_t len = 7;
        ASSERT_EQ(notify_address(c.where.c_str(), &addr, &len), c.ok);
        if (!c.ok) {
            EXPECT_EQ(len, 7u) << "a refused value changed the length";
            continue;
        }
        EXPECT_EQ(addr.sun_family, AF_UNIX);
        ASSERT_EQ(len, offsetof(sockaddr_un, sun_path) + c.path.size());
        EXPECT_EQ(std::string(addr.sun_path, c.path.size()), c.path);
    }
    sockaddr_un addr;
    socklen_t len = 0;
    EXPECT_FALSE(notify_address(nullptr, &addr, &len)) << "NOTIFY_SOCKET unset";
}

TEST(ServiceNotify, SendsTheStatusLineOnlyWhenAPartChanges)
{
    // Other tests' position appends set a part of the line too.
    service_notify_reset();
    vt::NotifySocket manager("status");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
    // Other tests of the process may have set parts: cleared first, so each call below
    // is a change.
    service_status(STATUS_PORT, nullptr);
    service_status(STATUS_GPSD, nullptr);
    service_status(STATUS_BUS, nullptr);
    service_status(STATUS_POSITIONS, nullptr);
    manager.drain();

    service_status(STATUS_GPSD, status_gpsd_waiting);
    EXPECT_EQ(manager.next(2000ms), "STATUS=gpsd waiting");
    EXPECT_EQ(manager.last_sender(), getpid()) << "the manager cannot tell who sent it";
    service_status(STATUS_GPSD, status_gpsd_waiting);
    EXPECT_EQ(manager.next(200ms), "") << "an unchanged part sent again";
    service_status(STATUS_PORT, status_port_listening);
    EXPECT_EQ(manager.next(2000ms), "STATUS=port 7878 listening, gpsd waiting");
    service_status(STATUS_GPSD, status_gpsd_linked);
    EXPECT_EQ(manager.next(2000ms), "STATUS=port 7878 listening, gpsd linked");
    unsetenv("NOTIFY_SOCKET");
}

// A manager that has stopped reading: a change is dropped at once, never waited on, and
// the next change, once there is room, carries the whole line, the dropped part with it.
TEST(ServiceNotify, AFullManagerQueueDropsTheLineWithoutWaiting)
{
    // Other tests' position appends set a part of the line too.
    service_notify_reset();
    vt::NotifySocket manager("full");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
    service_status(STATUS_POSITIONS, nullptr);
    service_status(STATUS_BUS, nullptr);
    ASSERT_TRUE(manager.fill());

    auto sent = std::async(std::launch::async, [] {
        service_status(STATUS_POSITIONS, status_positions_written);
        service_status(STATUS_BUS, status_bus_lost);
    });
    bool returned = sent.wait_for(20s) == std::future_status::ready;
    if (!returned) {
        // A send that waits is let go by the manager's socket closing.
        manager.close();
        unsetenv("NOTIFY_SOCKET");
        FAIL() << "a status change waited for the manager";
    }

    EXPECT_GT(manager.drain(), 0);
    service_status(STATUS_BUS, status_bus_linked);
    std::string line = manager.next_status(2000ms);
    EXPECT_NE(line.find(status_positions_written), std::string::npos) << line;
    EXPECT_NE(line.find(status_bus_linked), std::string::npos) << line;
    EXPECT_EQ(manager.next(200ms), "") << "a dropped line was kept and sent late";
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, SendsReadyOnceTheWorkersRun)
{
    service_notify_reset();
    vt::NotifySocket manager("unit");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);

    // Port 7878 is no part of it: READY=1 comes once the workers run.
    service_part_ready(SERVICE_WORKERS_STARTED);
    EXPECT_EQ(manager.next(2000ms), "READY=1");
    service_part_ready(SERVICE_WORKERS_STARTED);
    EXPECT_EQ(manager.next(200ms), "") << "ready sent twice";
    unsetenv("NOTIFY_SOCKET");
}

// The shutdown takes the line over for good, so each case runs in a child process of its
// own and leaves this one's state as it was: STOPPING=1, the stopping line, no part's
// change after it, and the powerdown's outcome last.
TEST(ServiceNotify, TheShutdownSendsStoppingThenItsOwnLinesAndNothingElse)
{
    struct Case {
        bool powered_down;
        const char *last;
    };
    const Case cases[] = {{true, "STATUS=stopping, receiver powered down"},
                          {false, "STATUS=stopping, powerdown failed"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last);
        vt::NotifySocket manager("stopping");
        ASSERT_TRUE(manager.ok());
        ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            service_stopping();
            // A link that drops while the powerdown runs: a change, whatever came before.
            service_status(STATUS_GPSD, nullptr);
            service_status(STATUS_GPSD, status_gpsd_waiting);
            service_stopped(c.powered_down);
            service_status(STATUS_BUS, nullptr);
            service_status(STATUS_BUS, status_bus_lost);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        for (const char *want :
             {"STOPPING=1", "STATUS=stopping, powering receiver down", c.last}) {
            EXPECT_EQ(manager.next(2000ms), want);
            EXPECT_EQ(manager.last_sender(), child);
        }
        EXPECT_EQ(manager.next(200ms), "") << "sent after the shutdown's last line";
        unsetenv("NOTIFY_SOCKET");
    }
}

} // namespace
