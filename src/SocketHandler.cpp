#include "SocketHandler.h"

// ---- Local sockets and the LCS relay ----

int gpsd_send_cmd(const char *, char *)
{
    return -1;
}

// ---- gpsd watch client ----

void *gpsd_report_handler(void *)
{
    return nullptr;
}
