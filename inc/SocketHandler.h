#ifndef VESK_SOCKET_HANDLER_H
#define VESK_SOCKET_HANDLER_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

enum SocketNamespace : uint32_t {
    SOCKET_NAMESPACE_ABSTRACT = 0,
    SOCKET_NAMESPACE_FILESYSTEM = 1,
};

/* Fills *p_addr for `name` (at most 107 bytes) and stores its length through alen.
 * 0 on success; -1 for a longer name or an unknown namespace, *alen left alone. */
int socket_make_sockaddr_un(const char *name, SocketNamespace namespaceId,
                            struct sockaddr_un *p_addr, socklen_t *alen);
/* A socket of `type` connected to `name`, or -1. Neither retries nor times out. */
int socket_local_client(const char *name, SocketNamespace namespaceId, int type);
/* A socket of `type` bound to `name` (a stale socket file is replaced) and, for a stream
 * type, listening with a backlog of 4; or -1. */
int socket_local_server(const char *name, SocketNamespace namespaceId, int type);

/* Relays one command to the LCS server on GNSS_LCS_SERVER and stores at most 254 bytes of
 * its reply in resq, without a terminator: the caller zero-fills resq. -1 when no
 * connection was made in 10 attempts (resq untouched), 0 otherwise. */
int gpsd_send_cmd(const char *reqt, char *resq);

// ---- gpsd watch client ----

/* Thread routine: watches gpsd's NMEA stream and logs the positions it carries. */
void *gpsd_report_handler(void *arg);

/* The wait before the next connection to gpsd after a wait of `wait_s` seconds that did
 * not end in NMEA sentences: doubled, at most 30 s. The first wait is 1 s. */
int gpsd_next_wait_s(int wait_s);

/* The latest payload of each kind, written by process_gpsd_report alone. */
extern char location_buf[256];
extern char svstatus_buf[256];
extern char last_nmea_buf[256];

/* 1 for "location=...", 2 for "svstatus=...", 0 for anything else, -1 for null. */
int process_gpsd_report(const char *buffer);

#endif
