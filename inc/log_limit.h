#ifndef VESK_LOG_LIMIT_H
#define VESK_LOG_LIMIT_H

/* A token bucket for a line that can repeat without end: up to `burst` lines pass at
 * once, then one per interval, and the ones held back are counted, so that a flood costs
 * a bounded number of lines and the log still says how many there were. Pure: the caller
 * passes the time, on a clock that never goes back. LimitedLine (limited_line.h) does
 * the logging. */
class LogLimit {
public:
    constexpr LogLimit(long interval_ms, long burst) : interval_ms_(interval_ms), burst_(burst)
    {
    }

    /* Whether a line due at `now_ms` is to be written. If so, `*held_back` is the number
     * of lines held back since the last one written; if not, this one is held back. */
    bool admit(long now_ms, unsigned long *held_back);

    /* For a line written whatever the limit says: it takes a token all the same (the next
     * one, ahead of its time, when none is free), so that the next limited line keeps its
     * distance. The number of lines held back before it. */
    unsigned long force(long now_ms);

    /* When the count of the lines held back is due on its own line: once a token is free
     * and none has been held back for an interval, so that while a flood lasts the lines
     * that pass carry the count. -1 when none is held back. */
    long count_due_ms() const;

    /* The number of lines held back, when their count is due at `now_ms`; it takes a token
     * like a line. 0 when none is due. */
    unsigned long take_count(long now_ms);

private:
    // The earliest time at or after `now_ms` at which a token is free.
    long token_ms(long now_ms) const;
    void take_token(long now_ms);

    long interval_ms_;
    long burst_;
    // The time at which the bucket is full again: each line written moves it on by one
    // interval; a line passes while it lies less than `burst_` intervals ahead.
    long full_ms_ = 0;
    bool written_ = false;
    unsigned long held_back_ = 0;
    long last_held_ms_ = 0;
};

#endif
