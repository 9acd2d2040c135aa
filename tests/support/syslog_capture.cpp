#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "daemon.h"

namespace {
std::mutex mu;
std::vector<vt::Captured> records;
std::function<void(const vt::Captured &)> hook;

// Every line the process's log passes, kept formatted, with its priority.
class Capture final : public LogSink {
public:
    __attribute__((format(printf, 4, 0))) void vlog(const LogOrigin &, int priority,
                                                    const char *fmt, va_list ap) override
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
};

// Constant-initialised, and given to the process's log before main: from then on no test
// line reaches /dev/log.
Capture capture;
[[maybe_unused]] const bool captured = (vesk().log.set_sink(capture), true);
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
    // A thread that has already copied the previous hook may still run it after this returns.
    std::lock_guard<std::mutex> lock(mu);
    hook = std::move(h);
}

} // namespace vt
