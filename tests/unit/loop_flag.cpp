#include <atomic>

// The daemon's run flag lives in main.cpp, which unit tests do not link.
std::atomic<bool> loop{true};
