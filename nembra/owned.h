/* Scope owners for libdbus handles, in the manner of C++'s unique_ptr: a variable declared
 * with one is let go when it goes out of scope, on every path, so that no failure path
 * unrefs or frees by hand; nb_give_message() hands a message on to a new owner. Internal
 * to libnembra. */
#ifndef NEMBRA_OWNED_H
#define NEMBRA_OWNED_H

#include <dbus/dbus.h>

static inline void nb_unref_message(DBusMessage **msg)
{
    if (*msg)
        dbus_message_unref(*msg);
}

static inline void nb_free_error(DBusError *err)
{
    dbus_error_free(err);
}

/* NB_OWNED_MESSAGE *m = ...;   unrefs m, when not null, as it goes out of scope. */
#define NB_OWNED_MESSAGE __attribute__((cleanup(nb_unref_message))) DBusMessage
/* NB_OWNED_ERROR err = DBUS_ERROR_INIT;   frees err as it goes out of scope. */
#define NB_OWNED_ERROR __attribute__((cleanup(nb_free_error))) DBusError

/* The message, now the caller's; the owner holds nothing any more. */
static inline DBusMessage *nb_give_message(DBusMessage **msg)
{
    DBusMessage *given = *msg;
    *msg = NULL;
    return given;
}

#endif
