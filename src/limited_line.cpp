#include "limited_line.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <mutex>

#include "clock.h"

// The flush: a thread of its own, started by the first line held back, that writes each
// count once it is due and otherwise waits without a deadline. A flood's count so comes
// an interval after the flood, an idle vesk never wakes for it, and no server loop has to
// carry it.

namespace {

// Every line's bucket, the list and the flush's state. Constant-initialised, with nothing
// to destroy at exit.
std::mutex lines_mu;
// Signalled when a line starts holding back. A C condition, constant-initialised and
// never destroyed: the flush waits on it for good, and destroying a condition waits for
// its waiters.
pthread_cond_t held_cond = PTHREAD_COND_INITIALIZER;
LimitedLine *listed_lines = nullptr;
bool flush_started = false;

void log_count(int level, const char *format, unsigned long held_back)
{
    syslog(LOG_USER | level, "%lu lines held back: %s", held_back, format);
}

// Waits for a line to start holding back, or until `due_ms` when that is not -1.
void wait_for_held(std::unique_lock<std::mutex> &lock, long due_ms)
{
    pthread_mutex_t *mu = lock.mutex()->native_handle();
    if (due_ms < 0) {
        pthread_cond_wait(&held_cond, mu);
        return;
    }
    timespec at = monotonic_timespec(due_ms);
    pthread_cond_clockwait(&held_cond, mu, CLOCK_MONOTONIC, &at);
}

} // namespace

void LimitedLine::log(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(LineLimit::APPLIED, level, format, ap);
    va_end(ap);
}

void LimitedLine::log(LineLimit limit, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(limit, level, format, ap);
    va_end(ap);
}

void LimitedLine::vlog(LineLimit limit, int level, const char *format, va_list ap)
{
    unsigned long held_back = 0;
    bool written = true;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(lines_mu);
        level_ = level;
        format_ = format;
        long now = monotonic_ms();
        bool holding = limit_.count_due_ms() >= 0;
        if (limit == LineLimit::WAIVED)
            held_back = limit_.force(now);
        else
            written = limit_.admit(now, &held_back);
        if (!written)
            start = hold_locked(!holding);
    }
    if (start)
        start_flush();
    if (!written)
        return;
    if (held_back > 0)
        log_count(level, format, held_back);
    vsyslog(LOG_USER | level, format, ap);
}

// A line was just held back. The first since its count was last said gives the flush a
// new due time, so it wakes to take it up; later ones only put that time off. Whether the
// flush is still to be started.
bool LimitedLine::hold_locked(bool first)
{
    if (!listed_) {
        next_ = listed_lines;
        listed_lines = this;
        listed_ = true;
    }
    if (first)
        pthread_cond_signal(&held_cond);
    bool start = !flush_started;
    flush_started = true;
    return start;
}

void LimitedLine::start_flush()
{
    // The flush takes no signal: they stay the threads' that wait for them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t tid;
    int err = pthread_create(&tid, nullptr, flush, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (err == 0) {
        pthread_detach(tid);
        return;
    }
    // Without it, each count comes with the next line that passes; the next line held
    // back tries again.
    std::lock_guard<std::mutex> lock(lines_mu);
    flush_started = false;
}

void *LimitedLine::flush(void *)
{
    std::unique_lock<std::mutex> lock(lines_mu);
    for (;;) {
        long due_ms = -1;
        LimitedLine *counted = nullptr;
        unsigned long held_back = 0;
        for (LimitedLine *l = listed_lines; l; l = l->next_) {
            held_back = l->limit_.take_count(monotonic_ms());
            if (held_back > 0) {
                counted = l;
                break;
            }
            long at = l->limit_.count_due_ms();
            if (at >= 0 && (due_ms < 0 || at < due_ms))
                due_ms = at;
        }
        if (!counted) {
            wait_for_held(lock, due_ms);
            continue;
        }
        // Written unlocked, then the list is walked again from its head: a line may have
        // started holding back meanwhile, and its signal found no one waiting.
        int level = counted->level_;
        const char *format = counted->format_;
        lock.unlock();
        log_count(level, format, held_back);
        lock.lock();
    }
    return nullptr;
}
