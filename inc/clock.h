#ifndef VESK_CLOCK_H
#define VESK_CLOCK_H

#include <time.h>

/* Milliseconds on the monotonic clock, for deadlines and intervals: it never goes back
 * and no one sets it. Its zero is arbitrary, so it never dates anything. */
long monotonic_ms();

/* A time in those milliseconds as the absolute CLOCK_MONOTONIC time that a timed wait
 * (pthread_cond_clockwait) takes. */
timespec monotonic_timespec(long ms);

/* Sleeps `ms` milliseconds. A signal that cuts the sleep short (a stop and continue, a
 * debugger) is no reason to wake: the sleep goes on for what is left. */
void pause_ms(long ms);

#endif
