#ifndef VESK_RUN_FLAG_H
#define VESK_RUN_FLAG_H

#include <atomic>

/* Run flag: true from start-up until the shutdown sequence clears it, once. Every worker
 * loop looks at it; main.cpp defines it. */
extern std::atomic<bool> loop;

#endif
