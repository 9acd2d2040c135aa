// vesk's answers to the adapter's network-initiated notifications, judged by the calls the
// adapter receives and the lines vesk logs.
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_peer.h"
#include "pc_link.h"
#include "system_fixture.h"

using namespace std::chrono_literals;

namespace {

const char kIface[] = "com.zelvori.GnssAdapter";
const char kAdapterName[] = "com.zelvori.gnssadapter";
// Notification ids from here on are the fixture's own probes and barriers.
constexpr int kFixtureIds = 90000;

using Lines = std::vector<std::pair<std::string, int>>;

std::string cb_line(const std::string &text)
{
    return "signal_status_cb, " + text;
}

std::string id_line(int id)
{
    return cb_line("get notification id = " + std::to_string(id));
}

std::string res_line(int res)
{
    return cb_line("send notification res = " + std::to_string(res));
}

// The four lines of an answered notification.
Lines answered(int id, int res)
{
    return {{cb_line("Enter"), LOG_DEBUG},
            {cb_line("try to get notification id"), LOG_DEBUG},
            {id_line(id), LOG_DEBUG},
            {res_line(res), LOG_DEBUG}};
}

// A notification that is refused for its arguments.
Lines refused()
{
    return {{cb_line("Enter"), LOG_DEBUG},
            {cb_line("try to get notification id"), LOG_DEBUG},
            {cb_line("can not get type by error msg type"), LOG_ERR},
            {res_line(-1), LOG_DEBUG}};
}

std::string reject_line(const std::string &sender)
{
    return "signal_reject_cb, reject ni_notification from " + sender +
           ", not the owner of com.zelvori.gnssadapter";
}

class NiResponder : public vt::SystemTest {
protected:
    // The adapter and vesk running, and vesk's receiver subscribed.
    void start_all()
    {
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(start_vesk());
        ASSERT_TRUE(wait_vesk_parked());
        ASSERT_TRUE(wait_listening());
    }

    // Notifies until vesk answers. vesk handles notifications in order on one thread, so
    // once the latest is answered every earlier one that reached it has been handled too.
    bool wait_listening()
    {
        bool ok = vt::wait_until(
            [&] { return notify_and_wait(++fixture_id_, 300ms); }, 20000ms);
        return ok && settle(fixture_id_);
    }

    // Every notification sent so far has been handled completely.
    bool barrier()
    {
        ++fixture_id_;
        return notify_and_wait(fixture_id_, 5000ms) && settle(fixture_id_);
    }

    // Vesk's lines since the last mark.
    std::vector<vt::LogEntry> since_mark()
    {
        auto all = log().entries();
        return {all.begin() + (long)std::min(mark_, all.size()), all.end()};
    }
    void mark() { mark_ = log().entries().size(); }
    bool wait_lines_since_mark(size_t n)
    {
        return vt::wait_until([&] { return since_mark().size() >= n; });
    }

    // Every ni_response the adapter received, in order, leaving out the fixture's own.
    std::vector<std::string> responses()
    {
        std::vector<std::string> out;
        for (const auto &l : adapter.lines()) {
            if (l.rfind("call ni_response ", 0) != 0)
                continue;
            if (std::stoi(l.substr(17)) < kFixtureIds)
                out.push_back(l.substr(5));
        }
        return out;
    }

    // Once vesk has made a call it has two connections: its receiver's, opened at start-up,
    // and the one its calls share, opened by the first call. The bus hands out unique names
    // in order, so the receiver's is the older. Empty names when vesk has not two.
    struct BusNames {
        std::string receiver, calls;
    };
    BusNames vesk_bus_names()
    {
        std::vector<std::string> names;
        vt::wait_until([&] {
            names = peer_.names_of(vesk().pid());
            return names.size() == 2;
        });
        if (names.size() != 2)
            return {};
        auto serial = [](const std::string &n) { return std::stol(n.substr(n.find('.') + 1)); };
        if (serial(names[0]) > serial(names[1]))
            std::swap(names[0], names[1]);
        return {names[0], names[1]};
    }
    std::string vesk_bus_name() { return vesk_bus_names().receiver; }

    bool connect_peer() { return peer_.connect(); }
    vt::BusPeer &peer() { return peer_; }

private:
    bool notify_and_wait(int id, vt::Millis timeout)
    {
        adapter.command("notify " + std::to_string(id));
        return adapter.wait_call("ni_response " + std::to_string(id) + " 1", timeout);
    }

    // Waits until the lines of notification `id` and of every callback that began have
    // come in (the log receiver may lag behind the adapter's output), then marks.
    bool settle(int id)
    {
        bool ok = vt::wait_until([&] {
            int begun = 0, ended = 0, seen = 0;
            for (const auto &e : log().entries()) {
                begun += e.text == cb_line("Enter");
                ended += e.text.rfind(cb_line("send notification res = "), 0) == 0;
                seen += e.text == id_line(id);
            }
            return seen > 0 && begun == ended;
        });
        mark();
        return ok;
    }

    int fixture_id_ = kFixtureIds;
    size_t mark_ = 0;
    vt::BusPeer peer_;
};

void expect_lines(const std::vector<vt::LogEntry> &got, const Lines &want)
{
    std::string shown;
    for (const auto &e : got)
        shown += "\n  " + e.text;
    ASSERT_EQ(got.size(), want.size()) << "got:" << shown;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].first);
        EXPECT_EQ(got[i].level, want[i].second) << got[i].text;
        EXPECT_EQ(got[i].facility, LOG_USER) << got[i].text;
    }
}

TEST_F(NiResponder, AnswersANotificationWithItsIdAndOne)
{
    start_all();
    adapter.command("notify 7");
    ASSERT_TRUE(wait_lines_since_mark(4));
    expect_lines(since_mark(), answered(7, 0));
    ASSERT_TRUE(barrier());
    EXPECT_EQ(responses(), std::vector<std::string>{"ni_response 7 1"});
}

TEST_F(NiResponder, AnswersOnlyWellFormedNotifications)
{
    struct Case {
        const char *what;
        const char *command;
        Lines lines;
        const char *response; // the call it gives, if any
    };
    const Case cases[] = {
        {"extra arguments are ignored", "emit ni_notification i:8 s:extra u:3", answered(8, 0),
         "ni_response 8 1"},
        {"no arguments", "emit ni_notification", refused(), nullptr},
        {"a string first", "emit ni_notification s:7", refused(), nullptr},
        {"an unsigned integer first", "emit ni_notification u:7", refused(), nullptr},
        {"another signal of the interface", "emit ni_status i:7",
         {{cb_line("Enter"), LOG_DEBUG}, {res_line(-1), LOG_DEBUG}}, nullptr},
        {"the same id again is answered again", "notify 8", answered(8, 0), "ni_response 8 1"},
    };
    start_all();
    std::vector<std::string> want_responses;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        adapter.command(c.command);
        ASSERT_TRUE(wait_lines_since_mark(c.lines.size()));
        expect_lines(since_mark(), c.lines);
        mark();
        if (c.response)
            want_responses.push_back(c.response);
    }
    ASSERT_TRUE(barrier());
    EXPECT_EQ(responses(), want_responses);
}

TEST_F(NiResponder, ReportsAFailedAnswer)
{
    start_all();
    adapter.command("error on");
    ASSERT_TRUE(adapter.wait_output("error on"));
    adapter.command("notify 9");
    ASSERT_TRUE(wait_lines_since_mark(5));
    // The adapter's error reply reaches the log, between the id and the result.
    Lines want = answered(9, -1);
    want.insert(want.begin() + 3,
                {"report_call_failure, ni_response: com.zelvori.GnssAdapter.Error.Failed, "
                 "simulated failure",
                 LOG_ERR});
    expect_lines(since_mark(), want);
    EXPECT_TRUE(adapter.wait_call("ni_response 9 1"));
}

TEST_F(NiResponder, AnswersNoOtherSender)
{
    start_all();
    ASSERT_TRUE(connect_peer());
    BusNames names = vesk_bus_names();
    ASSERT_FALSE(names.receiver.empty());
    std::string vesk_name = names.receiver;

    // The bus keeps a forged broadcast away from vesk; a forged unicast reaches its
    // connection, and is refused with a line naming the sender. The calls' connection
    // hands nothing it receives to anyone.
    ASSERT_TRUE(peer().signal(kIface, "ni_notification", {"i:7"}));
    ASSERT_TRUE(peer().signal(kIface, "ni_notification", {"i:7"}, names.calls));
    ASSERT_TRUE(peer().signal(kIface, "ni_notification", {"i:7"}, vesk_name));
    ASSERT_TRUE(log().wait_for(reject_line(peer().unique_name())));
    EXPECT_EQ(log().find(reject_line(peer().unique_name()))->level, LOG_ERR);
    // The adapter's own unicast is answered.
    adapter.command("send " + vesk_name + " 8");
    ASSERT_TRUE(adapter.wait_call("ni_response 8 1"));
    adapter.command("send " + names.calls + " 9");
    ASSERT_TRUE(barrier());

    EXPECT_EQ(responses(), std::vector<std::string>{"ni_response 8 1"});
    EXPECT_EQ(log().count(id_line(9)), 0);
    EXPECT_EQ(log().count(reject_line(peer().unique_name())), 1);
    EXPECT_EQ(log().count(id_line(7)), 0);
}

TEST_F(NiResponder, FollowsTheAdapterWhenItRestarts)
{
    start_all();
    ASSERT_TRUE(connect_peer());
    std::string first = adapter.unique_name();
    adapter.stop();
    ASSERT_TRUE(vt::wait_until([&] { return peer().owner_of(kAdapterName).empty(); }));
    ASSERT_TRUE(adapter.start());
    ASSERT_NE(adapter.unique_name(), first);

    // The bus tells vesk of the new owner before it routes the owner's first signal.
    adapter.command("notify 5");
    ASSERT_TRUE(adapter.wait_call("ni_response 5 1"));
    ASSERT_TRUE(barrier());
    EXPECT_EQ(responses(), std::vector<std::string>{"ni_response 5 1"});
}

// The number of rejections a line stands for: 1 for a reject line from `sender`, N for
// the count of those held back ("N lines held back: FORMAT"), 0 for any other line.
unsigned long rejections_in(const std::string &line, const std::string &sender)
{
    if (line == reject_line(sender))
        return 1;
    const std::string tail =
        " lines held back: signal_reject_cb, reject %s from %s, not the owner of %s";
    size_t at = line.find(tail);
    if (at == std::string::npos || at + tail.size() != line.size())
        return 0;
    return std::stoul(line.substr(0, at));
}

struct RejectTally {
    int lines = 0;  // reject lines
    int counts = 0; // count lines
    unsigned long rejections = 0;
};

RejectTally tally_rejections(const std::vector<vt::LogEntry> &entries, const std::string &sender)
{
    RejectTally t;
    for (const auto &e : entries) {
        unsigned long n = rejections_in(e.text, sender);
        if (n == 0)
            continue;
        EXPECT_EQ(e.level, LOG_ERR) << e.text;
        if (e.text == reject_line(sender))
            ++t.lines;
        else
            ++t.counts;
        t.rejections += n;
    }
    return t;
}

// A peer that sends 10,000 forged notifications straight to vesk's connection costs one
// line a second, and the adapter's own notifications are answered within a second all the
// while. Every rejection is counted in some line.
TEST_F(NiResponder, AFloodOfForgedNotificationsIsLoggedOnceASecondAndDelaysNoAnswer)
{
    constexpr int kForged = 10000;
    start_all();
    ASSERT_TRUE(connect_peer());
    std::string vesk_name = vesk_bus_name();
    ASSERT_FALSE(vesk_name.empty());
    std::string forger = peer().unique_name();

    std::atomic<bool> flooding{true};
    std::atomic<int> sent{0};
    auto began = std::chrono::steady_clock::now();
    std::thread flood([&] {
        for (int i = 0; i < kForged; ++i)
            sent += peer().signal(kIface, "ni_notification", {"i:" + std::to_string(i)},
                                  vesk_name);
        flooding = false;
    });
    int id = 1, late = 0;
    while (flooding || id < 5) {
        auto asked = std::chrono::steady_clock::now();
        adapter.command("notify " + std::to_string(id));
        late += !adapter.wait_call("ni_response " + std::to_string(id) + " 1", 1000ms);
        ++id;
        std::this_thread::sleep_until(asked + 100ms);
    }
    flood.join();
    ASSERT_EQ(sent, kForged);
    EXPECT_EQ(late, 0) << "of " << id - 1 << " notifications, answered later than 1 s";

    // The count of the last ones held back comes on its own, a second after the flood.
    auto tally = [&] { return tally_rejections(log().entries(), forger); };
    EXPECT_TRUE(vt::wait_until([&] { return tally().rejections == (unsigned long)kForged; },
                               30000ms))
        << tally().rejections << " of " << kForged << " rejections accounted for";
    RejectTally t = tally();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%d reject lines and %d counts for %lu rejections in %.1f s\n", t.lines,
                t.counts, t.rejections, seconds);
    EXPECT_LE(t.lines, (int)seconds + 1) << "more than one line a second";
    EXPECT_LE(t.counts, (int)seconds + 1) << "more than one count a second";
    EXPECT_EQ(log().count(id_line(0)) + log().count(id_line(kForged - 1)), 0);
    ASSERT_TRUE(barrier());
    EXPECT_EQ(responses().size(), (size_t)(id - 1));
}

// The answer's call and the shutdown's powerdown are in flight at once.
TEST_F(NiResponder, ShutdownDuringAnAnswerStillAnswersAndPowersDown)
{
    start_all();
    adapter.command("delay 600");
    ASSERT_TRUE(adapter.wait_output("delay 600"));
    adapter.command("notify 3");
    ASSERT_TRUE(adapter.wait_call("ni_response 3 1"));
    ASSERT_TRUE(vesk().signal(SIGINT));
    int status = vesk().wait_exit(10000ms);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The adapter answers one call at a time: ni_response returns before powerdown does.
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    std::vector<vt::LogEntry> cb_lines;
    vt::wait_until([&] {
        cb_lines.clear();
        for (const auto &e : since_mark())
            if (e.text.rfind(cb_line(""), 0) == 0)
                cb_lines.push_back(e);
        return cb_lines.size() >= 4;
    });
    expect_lines(cb_lines, answered(3, 0));
    EXPECT_TRUE(adapter.wait_call("powerdown"));
    EXPECT_EQ(adapter.calls("powerdown"), 1);
    EXPECT_EQ(responses(), std::vector<std::string>{"ni_response 3 1"});
}

// The PC command service's power calls and the answers overlap on the adapter.
TEST_F(NiResponder, AnswersEveryNotificationWhilePcsPowerTheReceiver)
{
    start_all();
    constexpr int kRounds = 10;
    std::vector<std::string> pc_responses;
    std::thread pc([&] {
        for (int i = 0; i < kRounds; ++i) {
            pc_responses.push_back(vt::pc_request("StartGPSLocation").response);
            pc_responses.push_back(vt::pc_request("EndGPSLocation").response);
        }
    });
    std::vector<std::string> want;
    for (int id = 1; id <= 2 * kRounds; ++id) {
        adapter.command("notify " + std::to_string(id));
        want.push_back("ni_response " + std::to_string(id) + " 1");
        std::this_thread::sleep_for(5ms);
    }
    pc.join();
    ASSERT_TRUE(barrier());
    EXPECT_EQ(responses(), want);
    ASSERT_EQ(pc_responses.size(), 2u * kRounds);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(pc_responses[2 * i], vt::nul_padded("cmd:StartGPSLocation,status:ok\n"));
        EXPECT_EQ(pc_responses[2 * i + 1], vt::nul_padded("cmd:EndGPSLocation,status:ok\n"));
    }
    EXPECT_EQ(adapter.calls("powerup"), kRounds);
    EXPECT_EQ(adapter.calls("powerdown"), kRounds);
}

// The bus killed and started again under a running vesk, in each situation vesk may meet
// it in: vesk lives on, subscribes again, answers the new adapter's notifications once
// each and in order, holds to the new adapter as the owner, powers the receiver through it
// at the first try, logs a failed call only for the command that met the absent bus, and
// still shuts down with one powerdown.
struct RestartCase {
    const char *name;
    int restarts;
    bool call_before;     // a power call opens vesk's call connection before each restart
    bool call_while_down; // a power command meets the absent bus (the first time: its
                          // failure line is rate-limited)
    int notifications;    // sent after each restart, without waiting for their answers
};

const RestartCase restart_cases[] = {
    {"IdleLinksTenNotifications", 1, false, false, 10},
    {"AfterACallEachTime", 3, true, false, 1},
    {"ACommandMeetsTheAbsentBus", 1, false, true, 1},
    {"FiveTimesOver", 5, false, false, 1},
};

// Shown by its name in the test's name, not as bytes.
void PrintTo(const RestartCase &c, std::ostream *os)
{
    *os << c.name;
}

class BusRestart : public NiResponder, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(BusRestart, VeskComesBackAndAnswersCallsAndNotifications)
{
    const RestartCase &c = GetParam();
    const std::string start_ok = vt::nul_padded("cmd:StartGPSLocation,status:ok\n");
    const std::string end_ok = vt::nul_padded("cmd:EndGPSLocation,status:ok\n");
    const std::string failure = "report_call_failure, ";
    start_all();
    ASSERT_TRUE(log().wait_for("vesk start accept", 10000ms));
    for (int round = 1; round <= c.restarts; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        if (c.call_before) {
            ASSERT_EQ(vt::pc_request("StartGPSLocation").response, start_ok);
        }
        adapter.stop();
        bus().stop();
        if (c.call_while_down && round == 1) {
            EXPECT_EQ(vt::pc_request("StartGPSLocation").response,
                      vt::nul_padded("cmd:StartGPSLocation,status:error\n"));
            EXPECT_TRUE(vesk().running()) << "vesk ended with the bus";
        }
        ASSERT_TRUE(bus().start());
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(wait_listening()) << "vesk did not subscribe again";

        std::vector<std::string> want;
        for (int k = 1; k <= c.notifications; ++k) {
            int id = round * 100 + k;
            adapter.command("notify " + std::to_string(id));
            want.push_back("ni_response " + std::to_string(id) + " 1");
        }
        ASSERT_TRUE(barrier());
        EXPECT_EQ(responses(), want);
        for (int k = 1; k <= c.notifications; ++k)
            EXPECT_EQ(log().count(id_line(round * 100 + k)), 1) << round * 100 + k;

        // The new adapter counts afresh: one call each means the first try went through.
        EXPECT_EQ(vt::pc_request("StartGPSLocation").response, start_ok);
        EXPECT_EQ(vt::pc_request("EndGPSLocation").response, end_ok);
        EXPECT_TRUE(adapter.wait_call("powerup"));
        EXPECT_TRUE(adapter.wait_call("powerdown"));
        EXPECT_EQ(adapter.calls("powerup"), 1);
        EXPECT_EQ(adapter.calls("powerdown"), 1);
    }

    // The owner vesk holds to is the adapter of the new bus: another sender is refused.
    ASSERT_TRUE(connect_peer());
    std::string vesk_name = vesk_bus_name();
    ASSERT_FALSE(vesk_name.empty());
    ASSERT_TRUE(peer().signal(kIface, "ni_notification", {"i:11"}, vesk_name));
    EXPECT_TRUE(log().wait_for(reject_line(peer().unique_name())));

    if (c.call_while_down) {
        ASSERT_TRUE(log().wait_for_prefix(failure + "powerup: "));
        EXPECT_EQ(log().count_prefix(failure), 1);
    } else {
        ASSERT_TRUE(log().caught_up());
        EXPECT_EQ(log().count_prefix(failure), 0);
    }

    EXPECT_TRUE(vesk().running()) << "vesk ended with the bus";
    EXPECT_EQ(log().count("vesk booting..."), 1) << "vesk was started again";
    ASSERT_TRUE(vesk().signal(SIGINT));
    int status = vesk().wait_exit(10000ms);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(adapter.wait_call("powerdown", 5000ms, 2));
    EXPECT_EQ(adapter.calls("powerdown"), 2);
}

INSTANTIATE_TEST_SUITE_P(Situations, BusRestart, ::testing::ValuesIn(restart_cases),
                         [](const ::testing::TestParamInfo<RestartCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
