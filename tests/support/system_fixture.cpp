/*
 * Prepares a scratch directory for each system test, starts the log receiver and bus on demand,
 * and runs vesk against them. log_bound() and bus_started() create their part once and remember
 * the outcome, so start_vesk(), log() and bus() can be called in any order after SetUp().
 */
#include "system_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace vt {

void SystemTest::SetUp()
{
    // The macro returns from SetUp(), leaving scratch_ empty, which TearDown() checks.
    if (!sandbox_skip_reason().empty())
        VT_CANNOT_RUN("system test skipped: " << sandbox_skip_reason());
    scratch_ = make_temp_dir("vesk-test-");
    ASSERT_FALSE(scratch_.empty());
    workdir_ = scratch_ + "/work";
    ASSERT_EQ(mkdir(workdir_.c_str(), 0755), 0);
}

bool SystemTest::log_bound()
{
    if (!log_) {
        log_ = std::make_unique<SyslogSink>("/dev/log");
        EXPECT_TRUE(log_->ok()) << "cannot bind /dev/log";
    }
    return log_->ok();
}

bool SystemTest::bus_started()
{
    if (!bus_) {
        bus_ = std::make_unique<BusDaemon>(scratch_);
        bus_ok_ = bus_->start();
        EXPECT_TRUE(bus_ok_) << "dbus-daemon did not start";
    }
    return bus_ok_;
}

SyslogSink &SystemTest::log()
{
    // The result can be ignored: log_ is set even when binding failed, and that failure is already
    // recorded.
    log_bound();
    return *log_;
}

BusDaemon &SystemTest::bus()
{
    bus_started();
    return *bus_;
}

void SystemTest::TearDown()
{
    // vesk goes first, while the bus and log receiver it uses still exist.
    vesk_.reset();
    adapter.stop();
    bus_.reset();
    log_.reset();
    if (scratch_.empty())
        return;
    // A failed test leaves its files for a look.
    if (HasFailure())
        std::fprintf(stderr, "test files kept in %s\n", scratch_.c_str());
    else
        remove_tree(scratch_);
}

bool SystemTest::start_vesk(const std::vector<std::string> &args,
                            const std::vector<std::string> &env)
{
    if (!log_bound() || !bus_started())
        return false;
    std::vector<std::string> argv;
    // The prefix is split at whitespace without quoting: "emu -x" puts two arguments before the
    // binary.
    if (const char *prefix = std::getenv("VESK_RUN_PREFIX")) {
        std::istringstream words(prefix);
        for (std::string w; words >> w;)
            argv.push_back(w);
    }
    argv.push_back(vesk_bin());
    argv.insert(argv.end(), args.begin(), args.end());
    vesk_ = std::make_unique<Process>();
    // Tests stop vesk (SIGSTOP) to hold it between two moments: only they may let it go on.
    vesk_->own_group();
    // The exchange empties handed_, so a later start hands over nothing unless told again.
    vesk_->hand_over(std::exchange(handed_, {}));
    return vesk_->start(argv, workdir_, env);
}

bool SystemTest::wait_vesk_parked(Millis timeout)
{
    return log().wait_for("zelvori-vesk pthread_cond_wait here", timeout);
}

} // namespace vt
