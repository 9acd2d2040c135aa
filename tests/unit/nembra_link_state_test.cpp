// What the receive loop tells its caller of its link: 1 once subscribed, 0 once lost or
// not to be had, each only when it changes, against a real bus that goes and comes back.
#include <gtest/gtest.h>
#include <nembra.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_environment.h"
#include "peers.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

namespace {

// What the loop told and received; it runs for the life of the process, so this is
// never destroyed.
struct Record {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<int> states;
    int probes = 0;

    template <class Pred> bool wait(Pred pred, std::chrono::milliseconds limit = 15000ms)
    {
        std::unique_lock<std::mutex> lock(mu);
        return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
};
Record &record()
{
    static Record *const r = new Record;
    return *r;
}

void note_state(int linked)
{
    std::lock_guard<std::mutex> lock(record().mu);
    record().states.push_back(linked);
    record().changed.notify_all();
}

int note_probe(DBusMessage *)
{
    std::lock_guard<std::mutex> lock(record().mu);
    ++record().probes;
    record().changed.notify_all();
    return 0;
}

bool states_are(const std::vector<int> &expected)
{
    return record().wait([&](Record &r) { return r.states == expected; });
}

std::string bus_socket_path()
{
    std::string address = vt::BusEnvironment::bus().address();
    return address.substr(std::strlen("unix:path="));
}

// A listener in the bus's place that refuses each connection as it comes: a bus that is
// not there, whose attempts the test can count.
class NoBus {
public:
    NoBus()
    {
        std::string path = bus_socket_path();
        unlink(path.c_str());
        fd_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = fd_.get() >= 0 && bind(fd_.get(), (sockaddr *)&addr, sizeof addr) == 0 &&
              listen(fd_.get(), 8) == 0;
    }
    ~NoBus() { unlink(bus_socket_path().c_str()); }
    bool ok() const { return ok_; }
    // Waits for one connection attempt and refuses it.
    bool refuse_one() { return UniqueFd(accept(fd_.get(), nullptr, nullptr)).get() >= 0; }

private:
    UniqueFd fd_;
    bool ok_ = false;
};

TEST(NembraLinkState, TheLoopTellsEachChangeOfItsLinkOnce)
{
    vt::BusEnvironment::bus().stop();
    {
        // Absent from the start: told 0 once, whatever the number of attempts.
        NoBus none;
        ASSERT_TRUE(none.ok());
        std::thread([] {
            nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
            options.link_state = note_state;
            nb_receive(DBUS_BUS_SYSTEM,
                       "type='signal',sender='com.zelvori.gnssadapter',member='probe'",
                       note_probe, &options);
        }).detach();
        ASSERT_TRUE(none.refuse_one());
        ASSERT_TRUE(none.refuse_one());
        EXPECT_TRUE(states_are({0}));
    }
    ASSERT_TRUE(vt::BusEnvironment::bus().start());
    vt::AdapterSim adapter;
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(states_are({0, 1}));
    // Told 1 only once the rule is in force: the first signal after it arrives.
    adapter.command("emit probe");
    EXPECT_TRUE(record().wait([](Record &r) { return r.probes == 1; }));

    adapter.stop();
    vt::BusEnvironment::bus().stop();
    ASSERT_TRUE(states_are({0, 1, 0}));
    {
        NoBus none;
        ASSERT_TRUE(none.ok());
        ASSERT_TRUE(none.refuse_one());
    }
    ASSERT_TRUE(vt::BusEnvironment::bus().start());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(states_are({0, 1, 0, 1}));
    adapter.command("emit probe");
    EXPECT_TRUE(record().wait([](Record &r) { return r.probes == 2; }));
}

} // namespace
