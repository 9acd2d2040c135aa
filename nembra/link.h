/* One private bus connection brought up and used against deadlines: the connect, the
 * authentication, the bus's greeting (Hello) and each method call, so that no step can
 * wait longer than the caller allows. One thread at a time uses a link. Internal to
 * libnembra. */
#ifndef NEMBRA_LINK_H
#define NEMBRA_LINK_H

#include <dbus/dbus.h>
#include <pthread.h>

#include "owner.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A point in time on CLOCK_MONOTONIC, in milliseconds. */
typedef long long nb_deadline;
#define NB_NO_DEADLINE (-1LL)

nb_deadline nb_deadline_in(int ms);
/* Milliseconds left: 0 once past, -1 (wait without bound) for NB_NO_DEADLINE. */
int nb_left(nb_deadline deadline);

/*
 * Connects for a link on a thread of its own, so that a caller waits for the connect no
 * longer than its deadline: libdbus's connect blocks while the bus's listen queue is full.
 * One connect at a time; a caller that comes while one is under way waits for that one,
 * and a connection that comes after its caller gave up is closed.
 */
struct nb_opener {
    pthread_mutex_t mu;
    pthread_cond_t done;
    int running; /* a thread is connecting */
    int waiting; /* a caller waits for what it gives */
    DBusConnection *conn;
    char error_name[DBUS_MAXIMUM_NAME_LENGTH + 1];
    char error_message[256];
};

void nb_opener_init(struct nb_opener *o);

struct nb_link {
    DBusBusType bus;
    struct nb_opener *opener; /* NULL: the connect is made in place, without a bound */
    DBusConnection *conn;
    /* Serial of the Hello sent whose reply has not come yet: a link whose greeting ran out
     * of time is kept, and the next use waits on for the same reply. */
    dbus_uint32_t hello_serial;
    int ready; /* Hello answered: the connection has its unique name */
    /* The owner of the destination called last: a reply counts only from it. Asked again
     * only when a reply comes from another. */
    struct nb_owner callee;
};

/* A link with no connection yet, that connects through `opener` (NULL: in place). */
void nb_link_init(struct nb_link *l, DBusBusType bus, struct nb_opener *opener);

/*
 * Makes the link ready by `deadline`: a connection that has gone is dropped, a new one is
 * opened (the bus's address from the environment, or the system bus's default socket),
 * authenticated and greeted. 0 when ready; -1 with `err` set otherwise. A link that ran out
 * of time is kept as far as it got, so a stopped bus sees one pending connection, not one
 * per call.
 */
int nb_link_up(struct nb_link *l, nb_deadline deadline, DBusError *err);

/* Sends `call` (which has a destination) on a ready link and returns its reply (a method
 * return or an error), or NULL with `err` set when the deadline passes or the connection
 * goes. A reply counts only from the current owner of the call's destination, or an error
 * from the bus itself; any other message that reaches the connection is dropped. */
DBusMessage *nb_link_call(struct nb_link *l, DBusMessage *call, nb_deadline deadline,
                          DBusError *err);

/* Closes and forgets the connection. */
void nb_link_drop(struct nb_link *l);

/* Hands the connection to the caller, who closes and unrefs it; the link forgets it. */
DBusConnection *nb_link_release(struct nb_link *l);

#ifdef __cplusplus
}
#endif

#endif
