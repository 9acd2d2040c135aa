#ifndef VESK_LOG_LIMIT_H
#define VESK_LOG_LIMIT_H

/* A token bucket for a line that can repeat without end: up to `burst` lines pass at
 * once, then one per interval, and the ones held back are counted, so that a flood costs
 * a bounded number of lines and the log still says how many there were. Pure: the caller
 * passes the time, on a clock that never goes back (monotonic_ms()). Trivially
 * destructible, so that a process ending under a running thread that still uses one
 * destroys nothing. */
class LogLimit {
public:
    explicit constexpr LogLimit(long interval_ms, long burst = 1)
        : interval_ms_(interval_ms), burst_(burst)
    {
    }

    /* Whether a line due at `now_ms` is to be written. If so, `*held_back` is the number
     * of lines held back since the last one written. */
    bool admit(long now_ms, unsigned long *held_back);

    /* Lines held back since the last one written. */
    unsigned long held_back() const { return held_back_; }

    /* The earliest time at or after `now_ms` at which a line would be written. */
    long next_ms(long now_ms) const;

private:
    long interval_ms_;
    long burst_;
    // The time at which the bucket is full again: each line written moves it on by one
    // interval; a line passes while it lies less than `burst_` intervals ahead.
    long full_ms_ = 0;
    bool written_ = false;
    unsigned long held_back_ = 0;
};

#endif
