#include <gtest/gtest.h>

#include <cstdlib>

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
        {0, SERVICE_PC_PORT_LISTENING, false},
        {0, SERVICE_WORKERS_STARTED, false},
        {SERVICE_PC_PORT_LISTENING, SERVICE_WORKERS_STARTED, true},
        {SERVICE_WORKERS_STARTED, SERVICE_PC_PORT_LISTENING, true},
        // The same part twice completes nothing.
        {SERVICE_PC_PORT_LISTENING, SERVICE_PC_PORT_LISTENING, false},
        {SERVICE_WORKERS_STARTED, SERVICE_WORKERS_STARTED, false},
        // Already complete: a part marked late sends nothing more.
        {service_parts_all, SERVICE_PC_PORT_LISTENING, false},
        {service_parts_all, SERVICE_WORKERS_STARTED, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "before " << c.before << ", part " << c.part);
        EXPECT_EQ(completes_start_up(c.before, c.part), c.completes);
    }
}

// The latch is process-wide: this test is the only one here that marks parts.
TEST(ServiceNotify, SendsReadyOnceBothPartsAreDoneAndStoppingAtShutdown)
{
    vt::NotifySocket manager("unit");
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);

    service_part_ready(SERVICE_PC_PORT_LISTENING);
    EXPECT_EQ(manager.next(200ms), "") << "ready before the workers started";
    service_part_ready(SERVICE_WORKERS_STARTED);
    EXPECT_EQ(manager.next(2000ms), vt::vesk_notifies ? "READY=1" : "");
    service_part_ready(SERVICE_PC_PORT_LISTENING);
    EXPECT_EQ(manager.next(200ms), "") << "ready sent twice";
    service_stopping();
    EXPECT_EQ(manager.next(2000ms), vt::vesk_notifies ? "STOPPING=1" : "");
    unsetenv("NOTIFY_SOCKET");
}

} // namespace
