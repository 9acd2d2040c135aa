#include "SocketHandler.h"

int gpsd_send_cmd(const char *, char *)
{
    return -1;
}

void *gpsd_report_handler(void *)
{
    return nullptr;
}
