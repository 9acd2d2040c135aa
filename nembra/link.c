#include "link.h"
#include "owned.h"

#include <limits.h>
#include <stdlib.h>
#include <time.h>

#define NB_SYSTEM_BUS_DEFAULT "unix:path=/var/run/dbus/system_bus_socket"

enum { NB_UP, NB_TIMEOUT, NB_LOST };

nb_deadline nb_deadline_in(int ms)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (nb_deadline)now.tv_sec * 1000 + now.tv_nsec / 1000000 + ms;
}

int nb_left(nb_deadline deadline)
{
    if (deadline == NB_NO_DEADLINE)
        return -1;
    nb_deadline left = deadline - nb_deadline_in(0);
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

void nb_link_init(struct nb_link *l, DBusBusType bus)
{
    l->bus = bus;
    l->conn = NULL;
    l->hello_serial = 0;
    l->ready = 0;
}

static const char *nb_bus_address(DBusBusType bus)
{
    const char *name = bus == DBUS_BUS_SYSTEM    ? "DBUS_SYSTEM_BUS_ADDRESS"
                       : bus == DBUS_BUS_SESSION ? "DBUS_SESSION_BUS_ADDRESS"
                                                 : "DBUS_STARTER_ADDRESS";
    const char *address = getenv(name);
    if (address && *address)
        return address;
    return bus == DBUS_BUS_SYSTEM ? NB_SYSTEM_BUS_DEFAULT : NULL;
}

static int nb_link_open(struct nb_link *l, DBusError *err)
{
    const char *address = nb_bus_address(l->bus);
    if (!address) {
        dbus_set_error_const(err, DBUS_ERROR_BAD_ADDRESS, "no address for this bus");
        return -1;
    }
    /* Only the connect itself happens here; everything after it is driven by deadline. */
    l->conn = dbus_connection_open_private(address, err);
    if (!l->conn)
        return -1;
    dbus_connection_set_exit_on_disconnect(l->conn, FALSE);
    return 0;
}

void nb_link_drop(struct nb_link *l)
{
    if (l->conn) {
        dbus_connection_close(l->conn);
        dbus_connection_unref(l->conn);
    }
    nb_link_init(l, l->bus);
}

DBusConnection *nb_link_release(struct nb_link *l)
{
    DBusConnection *conn = l->conn;
    nb_link_init(l, l->bus);
    return conn;
}

/* A look without waiting, so that a bus gone since the last use is noticed now. */
static void nb_link_look(struct nb_link *l)
{
    if (l->conn && dbus_connection_get_is_connected(l->conn))
        dbus_connection_read_write(l->conn, 0);
    if (l->conn && !dbus_connection_get_is_connected(l->conn))
        nb_link_drop(l);
}

static int nb_link_auth(struct nb_link *l, nb_deadline deadline, DBusError *err)
{
    while (!dbus_connection_get_is_authenticated(l->conn)) {
        if (!dbus_connection_get_is_connected(l->conn)) {
            dbus_set_error_const(err, DBUS_ERROR_DISCONNECTED,
                                 "the bus closed the connection while authenticating");
            return NB_LOST;
        }
        int left = nb_left(deadline);
        if (left == 0) {
            dbus_set_error_const(err, DBUS_ERROR_TIMEOUT,
                                 "the bus did not finish authenticating in time");
            return NB_TIMEOUT;
        }
        dbus_connection_read_write(l->conn, left);
    }
    return NB_UP;
}

/* The reply to `serial`, dropping what comes before it; NULL when the deadline passes or
 * the connection goes. */
static DBusMessage *nb_await(DBusConnection *conn, dbus_uint32_t serial, nb_deadline deadline,
                             DBusError *err)
{
    for (;;) {
        for (;;) {
            NB_OWNED_MESSAGE *msg = dbus_connection_pop_message(conn);
            if (!msg)
                break;
            int type = dbus_message_get_type(msg);
            if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
                dbus_message_get_reply_serial(msg) == serial)
                return nb_give_message(&msg);
        }
        if (!dbus_connection_get_is_connected(conn)) {
            dbus_set_error_const(err, DBUS_ERROR_DISCONNECTED, "the bus connection was lost");
            return NULL;
        }
        int left = nb_left(deadline);
        if (left == 0) {
            dbus_set_error_const(err, DBUS_ERROR_NO_REPLY, "no reply in time");
            return NULL;
        }
        dbus_connection_read_write(conn, left);
    }
}

static int nb_send_hello(struct nb_link *l, DBusError *err)
{
    NB_OWNED_MESSAGE *hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                           DBUS_INTERFACE_DBUS, "Hello");
    int ok = hello && dbus_connection_send(l->conn, hello, &l->hello_serial);
    if (!ok)
        dbus_set_error_const(err, DBUS_ERROR_NO_MEMORY, "cannot send Hello");
    return ok ? 0 : -1;
}

/* Takes the bus's answer to Hello: the connection's unique name. */
static int nb_take_welcome(struct nb_link *l, DBusMessage *reply, DBusError *err)
{
    const char *name = NULL;
    int ok = !dbus_set_error_from_message(err, reply) &&
             dbus_message_get_args(reply, err, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
             dbus_bus_set_unique_name(l->conn, name);
    if (ok) {
        l->ready = 1;
        l->hello_serial = 0;
    } else if (!dbus_error_is_set(err)) {
        dbus_set_error_const(err, DBUS_ERROR_NO_MEMORY, "cannot keep the unique name");
    }
    return ok ? NB_UP : NB_LOST;
}

static int nb_link_greet(struct nb_link *l, nb_deadline deadline, DBusError *err)
{
    int state = nb_link_auth(l, deadline, err);
    if (state != NB_UP || l->ready)
        return state;
    if (!l->hello_serial && nb_send_hello(l, err) < 0)
        return NB_LOST;
    NB_OWNED_MESSAGE *reply = nb_await(l->conn, l->hello_serial, deadline, err);
    if (!reply)
        return dbus_connection_get_is_connected(l->conn) ? NB_TIMEOUT : NB_LOST;
    return nb_take_welcome(l, reply, err);
}

int nb_link_up(struct nb_link *l, nb_deadline deadline, DBusError *err)
{
    nb_link_look(l);
    /* A kept link that is lost in its greeting is replaced once; a new one that is lost
     * was refused by the bus. Nothing of the caller's has been sent yet either way. */
    for (int tries = 0; tries < 2; ++tries) {
        int fresh = !l->conn;
        if (fresh && nb_link_open(l, err) < 0)
            return -1;
        int state = nb_link_greet(l, deadline, err);
        if (state == NB_UP)
            return 0;
        if (state == NB_TIMEOUT)
            return -1;
        nb_link_drop(l);
        if (fresh)
            return -1;
        dbus_error_free(err);
    }
    return -1;
}

DBusMessage *nb_link_call(struct nb_link *l, DBusMessage *call, nb_deadline deadline,
                          DBusError *err)
{
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(l->conn, call, &serial)) {
        dbus_set_error_const(err, DBUS_ERROR_NO_MEMORY, "cannot queue the call");
        return NULL;
    }
    DBusMessage *reply = nb_await(l->conn, serial, deadline, err);
    /* A call still unsent when its time is up would reach the peer after the caller gave
     * up on it; only closing the connection takes it back. */
    if (!reply && (!dbus_connection_get_is_connected(l->conn) ||
                   dbus_connection_has_messages_to_send(l->conn)))
        nb_link_drop(l);
    return reply;
}
