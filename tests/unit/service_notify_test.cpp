#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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
        {{status_port_listening, status_gpsd_linked, status_bus_linked, status_positions_written,
          status_session_resume_failed},
         "port 7878 listening, gpsd linked, bus linked, positions written, PC session resume failed"},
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

TEST(ServiceNotify, SendsTheStatusLineOnlyWhenAPartChanges)
{
    // Other tests' position appends set a part of the line too.
    service_notify_reset();
    vt::NotifySocket manager("status");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);

    service_status(STATUS_GPSD, status_gpsd_waiting);
    EXPECT_EQ(manager.next(2000ms), vt::vesk_notifies ? "STATUS=gpsd waiting" : "");
    service_status(STATUS_GPSD, status_gpsd_waiting);
    EXPECT_EQ(manager.next(200ms), "") << "an unchanged part sent again";
    service_status(STATUS_PORT, status_port_listening);
    EXPECT_EQ(manager.next(2000ms),
              vt::vesk_notifies ? "STATUS=port 7878 listening, gpsd waiting" : "");
    service_status(STATUS_GPSD, status_gpsd_linked);
    EXPECT_EQ(manager.next(2000ms),
              vt::vesk_notifies ? "STATUS=port 7878 listening, gpsd linked" : "");
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, SendsReadyOnceTheWorkersRunAndStoppingAtShutdown)
{
    service_notify_reset();
    vt::NotifySocket manager("unit");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);

    // Port 7878 is no part of it: READY=1 comes once the workers run.
    service_part_ready(SERVICE_WORKERS_STARTED);
    EXPECT_EQ(manager.next(2000ms), vt::vesk_notifies ? "READY=1" : "");
    service_part_ready(SERVICE_WORKERS_STARTED);
    EXPECT_EQ(manager.next(200ms), "") << "ready sent twice";
    service_stopping();
    EXPECT_EQ(manager.next(2000ms), vt::vesk_notifies ? "STOPPING=1" : "");
    unsetenv("NOTIFY_SOCKET");
}

} // namespace
