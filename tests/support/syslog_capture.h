// In-process tests link this with the daemon's syslog() (syslog_override.cpp): every line its
// log passes is kept here, formatted, in place of going to /dev/log.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vt {

struct Captured {
    int priority;
    std::string text;
};

std::vector<Captured> captured_syslog();
std::vector<std::string> captured_texts();
void clear_syslog();
// Runs `hook` after each message is kept, on the logging thread, outside the capture's
// lock, so a test can act at an exact point of the code under test. Empty: none.
void on_syslog(std::function<void(const Captured &)> hook);

} // namespace vt
