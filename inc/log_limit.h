#ifndef VESK_LOG_LIMIT_H
#define VESK_LOG_LIMIT_H

/* Lets a line that can repeat without end (each rejected bus signal logs one) through at
 * most once per interval, and counts the ones held back, so that a flood costs one line
 * a second and the log still says how many there were. Pure: the caller passes the time,
 * on a clock that never goes back. Trivially destructible, so that a process ending
 * under a running thread that still uses one destroys nothing. */
class LogLimit {
public:
    explicit constexpr LogLimit(long interval_ms) : interval_ms_(interval_ms) {}

    /* Whether a line due at `now_ms` is to be written. If so, `*held_back` is the number
     * of lines held back since the last one written. */
    bool admit(long now_ms, unsigned long *held_back);

private:
    long interval_ms_;
    long last_ms_ = 0;
    bool written_ = false;
    unsigned long held_back_ = 0;
};

/* Milliseconds on the monotonic clock, the time to pass to admit(). */
long log_limit_now_ms();

#endif
