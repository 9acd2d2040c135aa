#ifndef VESK_SOCKET_HANDLER_H
#define VESK_SOCKET_HANDLER_H

#include <cstdint>

enum SocketNamespace : uint32_t {
    SOCKET_NAMESPACE_ABSTRACT = 0,
    SOCKET_NAMESPACE_FILESYSTEM = 1,
};

int gpsd_send_cmd(const char *reqt, char *resq);
void *gpsd_report_handler(void *arg);

#endif
