#include "log_limit.h"

long LogLimit::token_ms(long now_ms) const
{
    if (!written_)
        return now_ms;
    long opens = full_ms_ - (burst_ - 1) * interval_ms_;
    return opens > now_ms ? opens : now_ms;
}

void LogLimit::take_token(long now_ms)
{
    // An empty bucket refills up to `burst_` lines, never beyond.
    full_ms_ = (written_ && full_ms_ > now_ms ? full_ms_ : now_ms) + interval_ms_;
    written_ = true;
}

bool LogLimit::admit(long now_ms, unsigned long *held_back)
{
    if (token_ms(now_ms) > now_ms) {
        ++held_back_;
        last_held_ms_ = now_ms;
        return false;
    }
    *held_back = held_back_;
    held_back_ = 0;
    take_token(now_ms);
    return true;
}

unsigned long LogLimit::force(long now_ms)
{
    unsigned long held_back = held_back_;
    held_back_ = 0;
    take_token(now_ms);
    return held_back;
}

long LogLimit::count_due_ms() const
{
    if (held_back_ == 0)
        return -1;
    long paused = last_held_ms_ + interval_ms_;
    return token_ms(paused);
}

unsigned long LogLimit::take_count(long now_ms)
{
    long due = count_due_ms();
    if (due < 0 || due > now_ms)
        return 0;
    unsigned long held_back = held_back_;
    held_back_ = 0;
    take_token(now_ms);
    return held_back;
}
