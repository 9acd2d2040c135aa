#include "syslog_capture.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex mu;
std::vector<vt::Captured> records;
std::function<void(const vt::Captured &)> hook;

// The format attribute lets clang see the callers' formats through the va_list.
__attribute__((format(printf, 2, 0))) void keep(int priority, const char *fmt, va_list ap)
{
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    vt::Captured c{priority, buf};
    std::function<void(const vt::Captured &)> h;
    {
        std::lock_guard<std::mutex> lock(mu);
        records.push_back(c);
        h = hook;
    }
    if (h)
        h(c);
}
} // namespace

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
    std::lock_guard<std::mutex> lock(mu);
    hook = std::move(h);
}

} // namespace vt

// The program's own definitions win over libc's at link and load time. The _chk forms are
// what fortified builds call.
extern "C" {
void vsyslog(int priority, const char *fmt, va_list ap)
{
    keep(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    keep(priority, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int, const char *fmt,
                                                         va_list ap)
{
    keep(priority, fmt, ap);
}

__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    keep(priority, fmt, ap);
    va_end(ap);
}
}
