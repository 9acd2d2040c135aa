#include <gtest/gtest.h>
#include <stddef.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.h"
#include "service_notify.h"

using namespace std::chrono_literals;

namespace {

// A null pointer and an empty string both count as unset and leave no stray comma: in the third
// case slots 0 and 2 vanish and the line is "gpsd waiting, positions written".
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
    // "port 7878 listening" needs 19 characters and a terminator, so it cannot fit in 12 bytes.
    // "gpsd linked" would fit exactly, yet the result must be empty: the line stops at the first
    // part that does not fit and does not skip ahead to a shorter one.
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
    vt::NotifySocket manager("status");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
    ServiceStatus status;

    status.set(STATUS_GPSD, status_gpsd_waiting);
    EXPECT_EQ(manager.next(2000ms), "STATUS=gpsd waiting");
    EXPECT_EQ(manager.last_sender(), getpid()) << "the manager cannot tell who sent it";
    status.set(STATUS_GPSD, status_gpsd_waiting);
    EXPECT_EQ(manager.next(200ms), "") << "an unchanged part sent again";
    status.set(STATUS_PORT, status_port_listening);
    EXPECT_EQ(manager.next(2000ms), "STATUS=port 7878 listening, gpsd waiting");
    status.set(STATUS_GPSD, status_gpsd_linked);
    EXPECT_EQ(manager.next(2000ms), "STATUS=port 7878 listening, gpsd linked");
    // The same text from another place is no change either.
    const std::string linked_copy = status_gpsd_linked;
    status.set(STATUS_GPSD, linked_copy.c_str());
    EXPECT_EQ(manager.next(200ms), "") << "an equal text sent again";
    status.set(STATUS_PORT, nullptr);
    EXPECT_EQ(manager.next(2000ms), "STATUS=gpsd linked") << "a cleared part still shown";
    unsetenv("NOTIFY_SOCKET");
}

// A manager that has stopped reading: a change is dropped at once, never waited on, and
// the next change, once there is room, carries the whole line, the dropped part with it.
TEST(ServiceNotify, AFullManagerQueueDropsTheLineWithoutWaiting)
{
    vt::NotifySocket manager("full");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
    ServiceStatus status;
    ASSERT_TRUE(manager.fill());

    auto sent = std::async(std::launch::async, [&] {
        status.set(STATUS_POSITIONS, status_positions_written);
        status.set(STATUS_BUS, status_bus_lost);
    });
    bool returned = sent.wait_for(20s) == std::future_status::ready;
    if (!returned) {
        // A send that waits is let go by the manager's socket closing.
        manager.close();
        unsetenv("NOTIFY_SOCKET");
        FAIL() << "a status change waited for the manager";
    }

    EXPECT_GT(manager.drain(), 0);
    status.set(STATUS_BUS, status_bus_linked);
    std::string line = manager.next_status(2000ms);
    EXPECT_NE(line.find(status_positions_written), std::string::npos) << line;
    EXPECT_NE(line.find(status_bus_linked), std::string::npos) << line;
    EXPECT_EQ(manager.next(200ms), "") << "a dropped line was kept and sent late";
    unsetenv("NOTIFY_SOCKET");
}

// Readiness is one event: READY=1 once, and never after the shutdown has begun (a signal
// during start-up), which would tell the manager the stop had not come. Then the
// shutdown's own lines, each the whole status, with no part's change after them.
TEST(ServiceNotify, ReadyComesOnceAndTheShutdownHasTheLastWord)
{
    enum Event { READY, STOPPING, STOPPED_OK, STOPPED_FAILED, GPSD_CHANGES };
    struct Case {
        const char *name;
        std::vector<Event> events;
        std::vector<std::string> sent;
    };
    const std::string ready = "READY=1", stopping = "STOPPING=1",
                      stopping_line = "STATUS=stopping, powering receiver down";
    const Case cases[] = {
        {"ready twice", {READY, READY}, {ready}},
        {"a stop after start-up, powered down",
         {READY, STOPPING, GPSD_CHANGES, STOPPED_OK, GPSD_CHANGES, READY},
         {ready, stopping, stopping_line, "STATUS=stopping, receiver powered down"}},
        {"a stop whose powerdown failed",
         {READY, STOPPING, STOPPED_FAILED},
         {ready, stopping, stopping_line, "STATUS=stopping, powerdown failed"}},
        {"a stop during start-up", {STOPPING, READY}, {stopping, stopping_line}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vt::NotifySocket manager("ready");
        ASSERT_TRUE(manager.ok());
        ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
        ServiceStatus status;
        for (Event e : c.events) {
            switch (e) {
            case READY:
                status.ready();
                break;
            case STOPPING:
                status.stopping();
                break;
            case STOPPED_OK:
                status.stopped(true);
                break;
            case STOPPED_FAILED:
                status.stopped(false);
                break;
            case GPSD_CHANGES:
                // A link that drops under the shutdown: a change, whatever came before.
                status.set(STATUS_GPSD, status_gpsd_waiting);
                status.set(STATUS_GPSD, status_gpsd_linked);
                break;
            }
        }
        for (const std::string &want : c.sent)
            EXPECT_EQ(manager.next(2000ms), want);
        EXPECT_EQ(manager.next(200ms), "") << "sent more";
        unsetenv("NOTIFY_SOCKET");
    }
}

} // namespace
