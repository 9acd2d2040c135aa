#include "link.h"
#include "owned.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* Forgets the connection and all learned with it; the bus and the opener stay. */
static void nb_link_reset(struct nb_link *l)
{
    l->conn = NULL;
    l->hello_serial = 0;
    l->ready = 0;
    nb_owner_forget(&l->callee);
}

void nb_link_init(struct nb_link *l, DBusBusType bus, struct nb_opener *opener)
{
    l->bus = bus;
    l->opener = opener;
    nb_owner_init(&l->callee, "");
    nb_link_reset(l);
}

void nb_opener_init(struct nb_opener *o)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(&o->mu, NULL);
    pthread_cond_init(&o->done, &attr);
    pthread_condattr_destroy(&attr);
    o->running = o->waiting = 0;
    o->conn = NULL;
    o->error_name[0] = o->error_message[0] = '\0';
}

struct nb_open_job {
    struct nb_opener *o;
    char address[]; /* the thread's own copy */
};

/* Hands the result to the caller that waits, or closes a connection nobody waits for. */
static void nb_opener_finish(struct nb_opener *o, DBusConnection *conn, const DBusError *err)
{
    pthread_mutex_lock(&o->mu);
    o->running = 0;
    if (o->waiting) {
        o->conn = conn;
        snprintf(o->error_name, sizeof(o->error_name), "%s",
                 err->name ? err->name : DBUS_ERROR_FAILED);
        snprintf(o->error_message, sizeof(o->error_message), "%s",
                 err->message ? err->message : "");
        pthread_cond_broadcast(&o->done);
    } else if (conn) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    pthread_mutex_unlock(&o->mu);
}

static void *nb_opener_run(void *arg)
{
    struct nb_open_job *job = arg;
    NB_OWNED_ERROR err = DBUS_ERROR_INIT;
    DBusConnection *conn = dbus_connection_open_private(job->address, &err);
    nb_opener_finish(job->o, conn, &err);
    free(job);
    return NULL;
}

/* Starts a connect to `address`; the caller holds o->mu. 0 when under way. */
static int nb_opener_start(struct nb_opener *o, const char *address)
{
    size_t len = strlen(address) + 1;
    struct nb_open_job *job = malloc(sizeof(*job) + len);
    if (!job)
        return -1;
    job->o = o;
    memcpy(job->address, address, len);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    /* The library's thread takes none of the process's signals: they stay the caller's. */
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, nb_opener_run, job);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(job);
        return -1;
    }
    o->running = 1;
    return 0;
}

/* The connection the opener makes by `deadline`; NULL with `err` set. */
static DBusConnection *nb_open_bounded(struct nb_opener *o, const char *address,
                                       nb_deadline deadline, DBusError *err)
{
    struct timespec until = {(time_t)(deadline / 1000), (long)(deadline % 1000) * 1000000};
    DBusConnection *conn = NULL;
    pthread_mutex_lock(&o->mu);
    if (!o->running && nb_opener_start(o, address) < 0) {
        pthread_mutex_unlock(&o->mu);
        dbus_set_error_const(err, DBUS_ERROR_NO_MEMORY, "cannot start connecting");
        return NULL;
    }
    o->waiting = 1;
    while (o->running && pthread_cond_timedwait(&o->done, &o->mu, &until) == 0)
        ;
    if (o->running) {
        dbus_set_error_const(err, DBUS_ERROR_TIMEOUT,
                             "the bus did not take the connection in time");
    } else {
        conn = o->conn;
        o->conn = NULL;
        if (!conn)
            dbus_set_error(err, o->error_name, "%s", o->error_message);
    }
    o->waiting = 0;
    pthread_mutex_unlock(&o->mu);
    return conn;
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

static int nb_link_open(struct nb_link *l, nb_deadline deadline, DBusError *err)
{
    const char *address = nb_bus_address(l->bus);
    if (!address) {
        dbus_set_error_const(err, DBUS_ERROR_BAD_ADDRESS, "no address for this bus");
        return -1;
    }
    /* Only the connect happens here; everything after it is driven by the deadline. */
    l->conn = l->opener && deadline != NB_NO_DEADLINE
                  ? nb_open_bounded(l->opener, address, deadline, err)
                  : dbus_connection_open_private(address, err);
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
    nb_link_reset(l);
}

DBusConnection *nb_link_release(struct nb_link *l)
{
    DBusConnection *conn = l->conn;
    nb_link_reset(l);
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

/* Whether `reply` may answer a call to the name `callee` keeps: anything from its owner,
 * or an error from the bus itself. */
static int nb_from_callee(const struct nb_owner *callee, DBusMessage *reply)
{
    return nb_owner_sent(callee, reply) ||
           (nb_sent_by_bus(reply) && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR);
}

enum { NB_HELD_MAX = 8 };

/*
 * A call being waited for. A reply from a sender not known to own the destination is held
 * while the bus is asked who owns it (once per call), then taken only if that is the
 * answer. Held replies are bounded: a peer that floods forged ones can make the call run
 * out of time, never answer it.
 */
struct nb_wait {
    DBusConnection *conn;
    struct nb_owner *callee;
    dbus_uint32_t serial;
    dbus_uint32_t query; /* the GetNameOwner in flight, 0 when none */
    int asked;
    int held;
    DBusMessage *held_msgs[NB_HELD_MAX];
};

static void nb_wait_end(struct nb_wait *w)
{
    for (int i = 0; i < w->held; ++i)
        dbus_message_unref(w->held_msgs[i]);
    w->held = 0;
}

#define NB_OWNED_WAIT __attribute__((cleanup(nb_wait_end))) struct nb_wait

static void nb_ask_owner(struct nb_wait *w)
{
    w->asked = 1;
    NB_OWNED_MESSAGE *ask = nb_owner_question(w->callee);
    if (!ask || !dbus_connection_send(w->conn, ask, &w->query))
        w->query = 0;
}

/* The bus's answer about the owner: the held reply it vouches for, if any. */
static DBusMessage *nb_take_answer(struct nb_wait *w, DBusMessage *answer)
{
    w->query = 0;
    nb_owner_answer(w->callee, answer);
    for (int i = 0; i < w->held; ++i) {
        if (nb_from_callee(w->callee, w->held_msgs[i])) {
            DBusMessage *reply = w->held_msgs[i];
            w->held_msgs[i] = w->held_msgs[--w->held];
            return reply;
        }
    }
    nb_wait_end(w);
    return NULL;
}

/* One received message: the call's reply (a new reference) when it is one that counts. */
static DBusMessage *nb_wait_on(struct nb_wait *w, DBusMessage *msg)
{
    int type = dbus_message_get_type(msg);
    if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR)
        return NULL;
    dbus_uint32_t to = dbus_message_get_reply_serial(msg);
    if (w->query && to == w->query)
        return nb_sent_by_bus(msg) ? nb_take_answer(w, msg) : NULL;
    if (to != w->serial)
        return NULL;
    if (nb_from_callee(w->callee, msg))
        return dbus_message_ref(msg);
    if (!w->asked)
        nb_ask_owner(w);
    if (w->query && w->held < NB_HELD_MAX)
        w->held_msgs[w->held++] = dbus_message_ref(msg);
    return NULL;
}

/* The reply to `serial`, dropping what comes before it; NULL when the deadline passes or
 * the connection goes. */
static DBusMessage *nb_await(struct nb_wait *w, nb_deadline deadline, DBusError *err)
{
    DBusConnection *conn = w->conn;
    for (;;) {
        for (;;) {
            NB_OWNED_MESSAGE *msg = dbus_connection_pop_message(conn);
            if (!msg)
                break;
            DBusMessage *reply = nb_wait_on(w, msg);
            if (reply)
                return reply;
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
    struct nb_owner bus;
    nb_owner_init(&bus, DBUS_SERVICE_DBUS);
    NB_OWNED_WAIT w = {.conn = l->conn, .callee = &bus, .serial = l->hello_serial};
    NB_OWNED_MESSAGE *reply = nb_await(&w, deadline, err);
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
        if (fresh && nb_link_open(l, deadline, err) < 0)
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
    const char *dest = dbus_message_get_destination(call);
    if (strcmp(l->callee.name, dest) != 0)
        nb_owner_init(&l->callee, dest);
    NB_OWNED_WAIT w = {.conn = l->conn, .callee = &l->callee, .serial = serial};
    /* Asked at once when not known yet, so the answer is in before the reply. */
    if (!l->callee.known)
        nb_ask_owner(&w);
    DBusMessage *reply = nb_await(&w, deadline, err);
    /* A call still unsent when its time is up would reach the peer after the caller gave
     * up on it; only closing the connection takes it back. */
    if (!reply && (!dbus_connection_get_is_connected(l->conn) ||
                   dbus_connection_has_messages_to_send(l->conn)))
        nb_link_drop(l);
    return reply;
}
