// What `systemctl status vesk` shows of the bus, through the service manager's socket:
// "bus linked" once the receiver is subscribed, "bus lost" while the bus is away.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "notify_socket.h"
#include "system_fixture.h"

using namespace std::chrono_literals;

namespace {

const char kLinked[] = "bus linked";
const char kLost[] = "bus lost";

class BusStatus : public vt::SystemTest {
protected:
    // Reads STATUS= lines until the bus part is `state`; every bus part seen, a change
    // each, goes to `seen`.
    bool wait_bus(const std::string &state)
    {
        for (;;) {
            std::string line = manager.next_status(20000ms);
            if (line.empty())
                return false;
            std::string part = line.find(kLinked) != std::string::npos ? kLinked
                               : line.find(kLost) != std::string::npos ? kLost
                                                                       : "";
            if (!part.empty() && (seen.empty() || seen.back() != part))
                seen.push_back(part);
            if (part == state)
                return true;
        }
    }

    // One notification, once: answered only if the receiver is subscribed.
    bool ni_answered_at_once(int id)
    {
        adapter.command("notify " + std::to_string(id));
        return adapter.wait_call("ni_response " + std::to_string(id) + " 1", 5000ms);
    }

    vt::NotifySocket manager{"bus-status"};
    std::vector<std::string> seen;
};

TEST_F(BusStatus, TheStatusLineFollowsTheBusAsItGoesAndComesBack)
{
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()}));
    ASSERT_TRUE(wait_vesk_parked());
    ASSERT_TRUE(wait_bus(kLinked));
    EXPECT_TRUE(ni_answered_at_once(1));

    adapter.stop();
    bus().stop();
    ASSERT_TRUE(wait_bus(kLost));

    ASSERT_TRUE(bus().start());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_bus(kLinked));
    EXPECT_TRUE(ni_answered_at_once(2));
    EXPECT_EQ(seen, (std::vector<std::string>{kLinked, kLost, kLinked}));

    ASSERT_TRUE(vesk().signal(SIGINT));
    int st = vesk().wait_exit(15000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

} // namespace
