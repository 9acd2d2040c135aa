#ifndef VESK_LIMITED_LINE_H
#define VESK_LIMITED_LINE_H

#include <cstdarg>
#include <type_traits>

#include "log_limit.h"

/* Whether a call of LimitedLine::log is limited: WAIVED for the line that must never go
 * unseen (the shutdown's own failure). */
enum class LineLimit { APPLIED, WAIVED };

/* One log line that can repeat without end (a line per PC connection, per forged signal),
 * limited on its own: up to `burst` pass at once, then one an interval. What was held back
 * is said once, at the line's level, as "N lines held back: FORMAT": before the next line
 * that passes, or on its own once the flood has paused for an interval. A static object
 * next to its one call, which gives the level and the format:
 *
 *     static LimitedLine accept_line{10, 200}; // interval 10 ms, burst 200
 *     accept_line.log(LOG_ERR, "vesk accept %d", n);
 *
 * Static storage only: a line that has held one back stays on the flush's list for good.
 * Any thread may log through any line. Constant-initialised and trivially destructible,
 * so that the process can end under a thread that is logging. */
class LimitedLine {
public:
    constexpr LimitedLine(long interval_ms, long burst) : limit_(interval_ms, burst) {}
    LimitedLine(const LimitedLine &) = delete;
    LimitedLine &operator=(const LimitedLine &) = delete;

    /* syslog(LOG_USER | level, format, ...), unless the limit holds it back. */
    void log(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    /* The same; when `limit` is WAIVED the line is written whatever the limit says, and
     * takes its token all the same. */
    void log(LineLimit limit, int level, const char *format, ...)
        __attribute__((format(printf, 4, 5)));

private:
    __attribute__((format(printf, 4, 0))) void vlog(LineLimit limit, int level,
                                                    const char *format, va_list ap);
    bool hold_locked(bool first);
    static void start_flush();
    static void *flush(void *);

    LogLimit limit_;
    // The latest call's, for the count line.
    int level_ = 0;
    const char *format_ = "";
    // The flush's list: the lines that have held one back.
    LimitedLine *next_ = nullptr;
    bool listed_ = false;
};

static_assert(std::is_trivially_destructible_v<LimitedLine>,
              "exit() must destroy nothing a running thread logs through");

#endif
