// The clock every deadline and wait in vesk is taken on: monotonic milliseconds, and a
// sleep that a signal does not cut short.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "clock.h"

namespace {

std::atomic<int> signals_taken{0};

void count_signal(int)
{
    signals_taken.fetch_add(1, std::memory_order_relaxed);
}

// The sleeper is interrupted again and again for as long as it sleeps, so that signals
// land inside the sleep whatever the machine's load; the sleep still lasts its whole
// length. Over a second too, where the seconds and nanoseconds of the wait part.
TEST(Clock, APauseInterruptedBySignalsLastsItsWholeLength)
{
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &before), 0);
    for (long ms : {150L, 1100L}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        signals_taken = 0;
        std::atomic<bool> done{false};
        long slept_ms = 0;
        std::thread sleeper([&] {
            long start = monotonic_ms();
            pause_ms(ms);
            slept_ms = monotonic_ms() - start;
            done = true;
        });
        // A sleep that gains time at each signal would last for ever: the storm ends after
        // half a minute, and a sleeper still asleep then is cancelled.
        long storm_end = monotonic_ms() + 30000;
        while (!done && monotonic_ms() < storm_end) {
            pthread_kill(sleeper.native_handle(), SIGUSR1);
            sched_yield();
        }
        if (!done) {
            ADD_FAILURE() << "still asleep after 30 s of signals";
            pthread_cancel(sleeper.native_handle());
        }
        sleeper.join();
        if (done) {
            EXPECT_GE(slept_ms, ms);
        }
        EXPECT_GT(signals_taken.load(), 0) << "no signal reached the sleeper";
    }
    sigaction(SIGUSR1, &before, nullptr);
}

} // namespace
