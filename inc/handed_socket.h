#ifndef VESK_HANDED_SOCKET_H
#define VESK_HANDED_SOCKET_H

#include "unique_fd.h"

/* The PC command port as a service manager hands it over (socket activation: LISTEN_PID,
 * LISTEN_FDS, the sockets from descriptor 3 on). The manager then holds the port across
 * vesk's restarts, and PCs that connect meanwhile wait in its listen queue. */

/* What the first descriptor handed over turned out to be. */
struct HandedSocketFacts {
    bool is_socket = false;
    int family = 0;
    int type = 0;
    int protocol = 0;
    bool listening = false;
    unsigned port = 0;
};

enum HandedVerdict : unsigned {
    HANDED_NONE,          /* nothing handed over: vesk binds port 7878 itself */
    HANDED_SERVE,         /* a listening IPv4 TCP socket on port 7878 */
    HANDED_UNREADABLE,    /* LISTEN_FDS is meant for vesk but cannot be read */
    HANDED_NOT_A_SOCKET,
    HANDED_NOT_IPV4,
    HANDED_NOT_TCP,
    HANDED_NOT_LISTENING,
    HANDED_OTHER_PORT,
};

/* Pure: the verdict on `count` descriptors handed over (negative: the variables are
 * malformed), the first of which is described by `first`. */
HandedVerdict judge_handed_socket(int count, const HandedSocketFacts &first);

/* What a rejected descriptor is, for the log line that says why it is not served. */
const char *handed_verdict_text(HandedVerdict verdict);

/* The listening socket handed over, non-blocking, or an invalid holder when there is none
 * to serve (after a log line saying why, when one was handed over but is unfit). */
UniqueFd take_handed_socket();

#endif
