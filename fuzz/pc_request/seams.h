// What the PC request fuzz target puts in place of the bus and the LCS relay, at link level,
// and where its log lines go: pc_request.cpp is linked as it is, with these definitions in
// place of gps_init.cpp's, SocketHandler.cpp's and limited_line.cpp's, and the daemon's
// syslog() with a sink.
#pragma once

#include <stddef.h>

namespace pc_fuzz {

// How the stand-ins behave for the next request.
struct Script {
    int power_result = 0;       // what gnss_adapter_call returns
    bool lcs_reachable = true;  // false: the relay connects nowhere and leaves the reply
    const unsigned char *reply = nullptr;
    size_t reply_len = 0;       // the relay stores at most 254 of these bytes
};

// What the code under test did with them.
struct Record {
    int power_calls = 0;
    char method[32] = {};
    int relay_calls = 0;
    char relayed[256] = {};
    size_t relayed_len = 0;
};

constexpr int max_lines = 16;
constexpr size_t max_line = 2048;

struct Log {
    int lines = 0;
    int priority[max_lines] = {};
    char text[max_lines][max_line] = {};
};

extern Script script;
extern Record record;
extern Log log;

// Forgets the record and the log before a run.
void reset();

} // namespace pc_fuzz
