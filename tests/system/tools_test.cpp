#include <sys/wait.h>

#include <string>

#include "lcs_sim.h"
#include "pc_link.h"
#include "system_fixture.h"

using namespace std::chrono_literals;

namespace {

class Tools : public vt::SystemTest {};

struct HelpCase {
    std::string bin;
    const char *name;
};

// --help is a usage line on stdout and nothing else: no bus name claimed, no socket bound,
// no pty made, no connection.
TEST_F(Tools, HelpPrintsTheUsageLineAndExitsZero)
{
    const HelpCase cases[] = {
        {vt::tool_path("VESK_PC_CLIENT", VT_PC_CLIENT_BIN), "pc-client"},
        {vt::adapter_sim_bin(), "gnss-adapter-sim"},
        {vt::lcs_sim_bin(), "lcs-server-sim"},
        {vt::tool_path("VESK_RECEIVER_SIM", VT_RECEIVER_SIM_BIN), "gnss-receiver-sim"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vt::Process p;
        ASSERT_TRUE(p.start({c.bin, "--help"}, workdir()));
        int st = p.wait_exit(5000ms);
        ASSERT_TRUE(st != -1 && WIFEXITED(st)) << "still running after --help";
        EXPECT_EQ(WEXITSTATUS(st), 0);
        ASSERT_TRUE(p.wait_stdout_end());
        auto lines = p.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(std::string("usage: ") + c.name + " ", 0), 0u) << lines[0];
    }
}

TEST_F(Tools, PcClientShowsVesksResponse)
{
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(start_vesk());
    ASSERT_TRUE(wait_vesk_parked());
    ASSERT_TRUE(log().wait_for("vesk start accept"));
    vt::Process pc;
    ASSERT_TRUE(pc.start({vt::tool_path("VESK_PC_CLIENT", VT_PC_CLIENT_BIN), "StartGPSLocation"}));
    int st = pc.wait_exit(15000ms);
    ASSERT_TRUE(st != -1 && WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    ASSERT_TRUE(pc.wait_stdout_end());
    ASSERT_EQ(pc.lines().size(), 1u);
    EXPECT_EQ(pc.lines()[0], "256 bytes: \"cmd:StartGPSLocation,status:ok\\n\" + 225 NUL");
    EXPECT_TRUE(adapter.wait_call("powerup"));
}

} // namespace
