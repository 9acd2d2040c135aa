#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "notify_socket.h"
#include "pc_link.h"
#include "system_fixture.h"

using namespace std::chrono_literals;

namespace {

// vesk as a Type=notify service: NOTIFY_SOCKET names the manager's socket.
class Readiness : public vt::SystemTest {
protected:
    bool start_notifying_vesk()
    {
        return manager.ok() && adapter.start() &&
               start_vesk({}, {"NOTIFY_SOCKET=" + manager.address()});
    }
    vt::NotifySocket manager{"system"};
};

TEST_F(Readiness, ReadyComesWhenThePortListensAndStoppingWhenShutdownBegins)
{
    ASSERT_TRUE(start_notifying_vesk());
    if (!vt::vesk_notifies) {
        // Built without libsystemd: vesk runs as ever and tells nobody, in its whole life.
        ASSERT_TRUE(wait_vesk_parked());
        ASSERT_TRUE(vesk().signal(SIGINT));
        int st = vesk().wait_exit(10000ms);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_EQ(manager.next_state(0ms), "");
        return;
    }
    ASSERT_EQ(manager.next_state(10000ms), "READY=1");
    // Ready means ready: the first PC is served without waiting for the port.
    vt::PcConnection pc;
    EXPECT_TRUE(pc.connect());
    pc.close();
    EXPECT_TRUE(log().wait_for("dbus_thread established."));

    ASSERT_TRUE(vesk().signal(SIGINT));
    EXPECT_EQ(manager.next_state(5000ms), "STOPPING=1") << "a second READY=1 or no STOPPING=1";
    int st = vesk().wait_exit(10000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    // vesk has ended: whatever it sent is queued by now.
    EXPECT_EQ(manager.next_state(0ms), "") << "more than one STOPPING=1";
}

// Without its command port vesk is not what the service promises: it never reports
// ready, so systemd's start time-out fails the start and Restart= tries again.
TEST_F(Readiness, NoReadyWhileThePortCannotBeBound)
{
    int holder = vt::hold_pc_port();
    ASSERT_GE(holder, 0);

    ASSERT_TRUE(start_notifying_vesk());
    EXPECT_TRUE(log().wait_for("bind error!"));
    ASSERT_TRUE(wait_vesk_parked());
    EXPECT_TRUE(vesk().running());
    ASSERT_TRUE(vesk().signal(SIGINT));
    // The first message, if any, is the stop; nothing more once vesk has ended.
    if (vt::vesk_notifies) {
        EXPECT_EQ(manager.next_state(5000ms), "STOPPING=1");
    }
    int st = vesk().wait_exit(10000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(manager.next_state(0ms), "");
    close(holder);
}

} // namespace
