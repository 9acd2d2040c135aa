#include "clock.h"

#include <errno.h>
#include <time.h>

long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

timespec monotonic_timespec(long ms)
{
    return timespec{ms / 1000, (ms % 1000) * 1000000};
}

void pause_ms(long ms)
{
    // Until a time, not for a length: a relative sleep taken up again after each signal
    // can come back with more left than it had (the timer's rounding), and under a storm
    // of signals it never ends.
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
