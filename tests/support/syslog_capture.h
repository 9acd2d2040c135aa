// In-process tests link this in place of libc's syslog(): every call is kept, formatted.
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
