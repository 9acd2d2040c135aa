// In-process tests link this in place of libc's syslog(): every call is kept, formatted.
#pragma once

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

} // namespace vt
