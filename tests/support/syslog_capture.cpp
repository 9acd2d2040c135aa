/*
 * Records each syslog message under one lock shared by all logging threads, then lets an optional
 * hook react to it.
 */
#include "syslog_capture.h"
#include "syslog_interpose.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex mu;
std::vector<vt::Captured> records;
std::function<void(const vt::Captured &)> hook;
} // namespace

void syslog_keep(int priority, const char *fmt, va_list ap)
{
    char buf[2048];
    // Text beyond 2047 characters is cut.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    vt::Captured c{priority, buf};
    std::function<void(const vt::Captured &)> h;
    {
        std::lock_guard<std::mutex> lock(mu);
        records.push_back(c);
        // Copied under the lock but run after it is released, so the hook may itself log or read
        // the records without deadlock.
        h = hook;
    }
    if (h)
        h(c);
}

namespace vt {

std::vector<Captured> captured_syslog()
{
    std::lock_guard<std::mutex> lock(mu);
    return records;
}

std::vector<std::string> captured_texts()
{
    std::vector<std::string> out;
    for (const auto &r : captured_syslog())
        out.push_back(r.text);
    return out;
}

void clear_syslog()
{
    std::lock_guard<std::mutex> lock(mu);
    records.clear();
}

void on_syslog(std::function<void(const Captured &)> h)
{
    // A thread that has already copied the previous hook may still run it after this returns.
    std::lock_guard<std::mutex> lock(mu);
    hook = std::move(h);
}

} // namespace vt
