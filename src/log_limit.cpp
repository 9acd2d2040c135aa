#include "log_limit.h"

long LogLimit::next_ms(long now_ms) const
{
    if (!written_)
        return now_ms;
    long opens = full_ms_ - (burst_ - 1) * interval_ms_;
    return opens > now_ms ? opens : now_ms;
}

bool LogLimit::admit(long now_ms, unsigned long *held_back)
{
    if (next_ms(now_ms) > now_ms) {
        ++held_back_;
        return false;
    }
    *held_back = held_back_;
    held_back_ = 0;
    // An empty bucket refills up to `burst_` lines, never beyond.
    full_ms_ = (written_ && full_ms_ > now_ms ? full_ms_ : now_ms) + interval_ms_;
    written_ = true;
    return true;
}
