#include "log_limit.h"

#include <time.h>

bool LogLimit::admit(long now_ms, unsigned long *held_back)
{
    if (written_ && now_ms - last_ms_ < interval_ms_) {
        ++held_back_;
        return false;
    }
    *held_back = held_back_;
    held_back_ = 0;
    last_ms_ = now_ms;
    written_ = true;
    return true;
}

long log_limit_now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
