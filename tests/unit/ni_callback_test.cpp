// The NI callback in-process, against the simulated adapter on the unit tests' bus.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus_environment.h"
#include "gps_init.h"
#include "peers.h"
#include "syslog_capture.h"

using namespace std::chrono_literals;

namespace {

DBusMessage *notification(dbus_int32_t id)
{
    DBusMessage *msg = dbus_message_new_signal("/", "com.zelvori.GnssAdapter", "ni_notification");
    EXPECT_NE(msg, nullptr);
    EXPECT_TRUE(msg && dbus_message_append_args(msg, DBUS_TYPE_INT32, &id, DBUS_TYPE_INVALID));
    return msg;
}

TEST(NiCallback, ANullMessageOnlyEnters)
{
    vt::clear_syslog();
    EXPECT_EQ(signal_status_cb(nullptr), -1);
    auto lines = vt::captured_syslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "signal_status_cb, Enter");
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_DEBUG);
}

// What the power calls of the PC commands and of the shutdown do beside the callback.
TEST(NiCallback, AnswersEveryNotificationWhilePowerCallsRun)
{
    ASSERT_TRUE(vt::unit_bus_up());
    vt::AdapterSim adapter;
    ASSERT_TRUE(adapter.start());
    constexpr int kPowerThreads = 4, kPowerCalls = 16, kNotifications = 30;
    std::atomic<int> power_ok{0};
    std::vector<std::thread> power;
    for (int t = 0; t < kPowerThreads; ++t)
        power.emplace_back([&] {
            for (int i = 0; i < kPowerCalls; ++i)
                power_ok += gnss_adapter_call(i % 2 ? "powerdown" : "powerup") == 0;
        });
    int answered = 0;
    for (int id = 1; id <= kNotifications; ++id) {
        DBusMessage *msg = notification(id);
        if (!msg)
            continue; // already a failure; the power threads still need their join
        answered += signal_status_cb(msg) == 0;
        dbus_message_unref(msg);
    }
    for (auto &t : power)
        t.join();

    EXPECT_EQ(answered, kNotifications);
    EXPECT_EQ(power_ok, kPowerThreads * kPowerCalls);
    for (int id = 1; id <= kNotifications; ++id)
        EXPECT_TRUE(adapter.wait_call("ni_response " + std::to_string(id) + " 1")) << id;
    EXPECT_TRUE(adapter.wait_call("powerup", 5000ms, kPowerThreads * kPowerCalls / 2));
    EXPECT_TRUE(adapter.wait_call("powerdown", 5000ms, kPowerThreads * kPowerCalls / 2));
    // Every call has been printed by now: the adapter answers in order.
    for (int id = 1; id <= kNotifications; ++id)
        EXPECT_EQ(adapter.calls("ni_response " + std::to_string(id) + " 1"), 1) << id;
}

} // namespace
