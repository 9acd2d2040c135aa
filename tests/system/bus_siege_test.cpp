// vesk's bus link under attack by another peer on the bus: huge messages sent straight to
// its connections.
#include <chrono>
#include <fstream>
#include <string>

#include "bus_peer.h"
#include "pc_link.h"
#include "system_fixture.h"

using namespace std::chrono_literals;

namespace {

const char kAdapterIface[] = "com.zelvori.GnssAdapter";

// A /proc/PID/status field in KiB; -1 when missing.
long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

class BusSiege : public vt::SystemTest {
protected:
    void start_all()
    {
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(start_vesk());
        ASSERT_TRUE(wait_vesk_parked());
        ASSERT_TRUE(ni_answered(1));
    }

    // Notifies until vesk's receiver answers: both of vesk's connections have read all
    // that the bus had queued for them before (the answer is a call on the other one).
    bool ni_answered(int id)
    {
        return vt::wait_until(
            [&] {
                adapter.command("notify " + std::to_string(id));
                return adapter.wait_call("ni_response " + std::to_string(id) + " 1", 300ms);
            },
            20000ms);
    }
};

// Each one reaches both of vesk's connections in turn; the memory it took is given back.
TEST_F(BusSiege, HugeMessagesGiveTheirMemoryBack)
{
    start_all();
    vt::BusPeer attacker;
    ASSERT_TRUE(attacker.connect());
    std::vector<std::string> names = attacker.names_of(vesk().pid());
    ASSERT_EQ(names.size(), 2u) << "the receive loop's connection and the calls' one";
    long before = status_kib(vesk().pid(), "VmRSS");
    ASSERT_GT(before, 0);
    const std::string payload = "s:" + std::string(30u << 20, 'x');
    long peak = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        for (const auto &name : names)
            ASSERT_TRUE(attacker.signal("com.example.Forged", "huge", {payload}, name));
        // The bus has queued them for vesk before its answer to this.
        ASSERT_FALSE(attacker.owner_of("com.zelvori.gnssadapter").empty());
        ASSERT_TRUE(ni_answered(10 + i));
        peak = std::max(peak, status_kib(vesk().pid(), "VmHWM"));
    }
    long after = status_kib(vesk().pid(), "VmRSS");
    EXPECT_GE(peak - before, 30 * 1024L) << "the messages never reached vesk";
    EXPECT_LE(after - before, 1024L) << "before " << before << " KiB, after " << after;
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_after_kib", std::to_string(after));
    std::printf("VmRSS before %ld KiB, peak %ld KiB, after %ld KiB\n", before, peak, after);
}

} // namespace
