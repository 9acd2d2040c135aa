#include "nembra.h"

#include <pthread.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "link.h"
#include "owned.h"
#include "rule.h"

#define NB_PAUSE_MAX_S 8

/* The D-Bus error of this thread's last failed call; empty after a success. */
static __thread struct {
    char name[DBUS_MAXIMUM_NAME_LENGTH + 1];
    char message[256];
} nb_last;

static void nb_note_result(int ret, const DBusError *err)
{
    if (ret == 0) {
        nb_last.name[0] = nb_last.message[0] = '\0';
        return;
    }
    snprintf(nb_last.name, sizeof(nb_last.name), "%s", err->name ? err->name : DBUS_ERROR_FAILED);
    snprintf(nb_last.message, sizeof(nb_last.message), "%s", err->message ? err->message : "");
}

const char *nb_last_error_name(void)
{
    return nb_last.name;
}

const char *nb_last_error_message(void)
{
    return nb_last.message;
}

/*
 * The connection that method calls share, one per bus type. A caller takes `busy` for the
 * whole call and alone does the connection's I/O, so no thread reads on another's behalf,
 * and a caller waits for the link no longer than its own deadline.
 */
struct nb_shared {
    pthread_mutex_t mu;
    pthread_cond_t freed;
    int busy;
    struct nb_link link;
    struct nb_opener opener;
};

static struct nb_shared nb_calls[3];
static pthread_once_t nb_calls_once = PTHREAD_ONCE_INIT;

static void nb_calls_init(void)
{
    /* libdbus connections are used from several threads. */
    dbus_threads_init_default();
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (int i = 0; i < 3; ++i) {
        pthread_mutex_init(&nb_calls[i].mu, NULL);
        pthread_cond_init(&nb_calls[i].freed, &attr);
        nb_opener_init(&nb_calls[i].opener);
        nb_link_init(&nb_calls[i].link, (DBusBusType)i, &nb_calls[i].opener);
    }
    pthread_condattr_destroy(&attr);
}

/* First in every entry point: libdbus sets up its global locks on first use with a check
 * that other threads read without a barrier, so every thread must meet that set-up through
 * pthread_once before its first libdbus call. */
static void nb_init(void)
{
    pthread_once(&nb_calls_once, nb_calls_init);
}

static struct timespec nb_timespec(nb_deadline deadline)
{
    struct timespec ts = {(time_t)(deadline / 1000), (long)(deadline % 1000) * 1000000};
    return ts;
}

static int nb_acquire(struct nb_shared *s, nb_deadline deadline)
{
    struct timespec until = nb_timespec(deadline);
    pthread_mutex_lock(&s->mu);
    while (s->busy && pthread_cond_timedwait(&s->freed, &s->mu, &until) == 0)
        ;
    int got = !s->busy;
    if (got)
        s->busy = 1;
    pthread_mutex_unlock(&s->mu);
    return got ? 0 : -1;
}

static void nb_release(struct nb_shared *s)
{
    pthread_mutex_lock(&s->mu);
    s->busy = 0;
    pthread_cond_signal(&s->freed);
    pthread_mutex_unlock(&s->mu);
}

/* The shared link, ready by the deadline and held until released; NULL with `err` set. */
static struct nb_shared *nb_take_link(DBusBusType bus, nb_deadline deadline, DBusError *err)
{
    if ((unsigned)bus >= 3) {
        dbus_set_error_const(err, DBUS_ERROR_INVALID_ARGS, "no such bus");
        return NULL;
    }
    struct nb_shared *s = &nb_calls[bus];
    if (nb_acquire(s, deadline) < 0) {
        dbus_set_error_const(err, DBUS_ERROR_TIMEOUT,
                             "another call held the bus connection until the time limit");
        return NULL;
    }
    if (nb_link_up(&s->link, deadline, err) < 0) {
        nb_release(s);
        return NULL;
    }
    return s;
}

static int nb_append_one(DBusMessageIter *it, int type, int value)
{
    switch (type) {
    case DBUS_TYPE_INT32: {
        dbus_int32_t v = value;
        return dbus_message_iter_append_basic(it, type, &v) ? 0 : -1;
    }
    case DBUS_TYPE_UINT32: {
        dbus_uint32_t v = (dbus_uint32_t)value;
        return dbus_message_iter_append_basic(it, type, &v) ? 0 : -1;
    }
    case DBUS_TYPE_BOOLEAN: {
        dbus_bool_t v = value != 0;
        return dbus_message_iter_append_basic(it, type, &v) ? 0 : -1;
    }
    default:
        return -1;
    }
}

static int nb_append_args(DBusMessage *msg, const int *types, int first, va_list ap)
{
    if (!types)
        return 0;
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    int value = first;
    for (const int *t = types; *t != DBUS_TYPE_INVALID; ++t) {
        if (t != types)
            value = va_arg(ap, int);
        if (nb_append_one(&it, *t, value) < 0)
            return -1;
    }
    return 0;
}

/* libdbus aborts the process on names that are not valid, so they are checked first. */
static DBusMessage *nb_new_call(const char *dest, const char *path, const char *iface,
                                const char *method)
{
    if (!dest || !path || !method || !dbus_validate_bus_name(dest, NULL) ||
        !dbus_validate_path(path, NULL) || (iface && !dbus_validate_interface(iface, NULL)) ||
        !dbus_validate_member(method, NULL))
        return NULL;
    return dbus_message_new_method_call(dest, path, iface, method);
}

/* The method call with its arguments; NULL with `err` set when either is not valid. */
static DBusMessage *nb_build_call(const char *dest, const char *path, const char *iface,
                                  const char *method, const int *types, int first, va_list ap,
                                  DBusError *err)
{
    NB_OWNED_MESSAGE *call = nb_new_call(dest, path, iface, method);
    if (call && nb_append_args(call, types, first, ap) == 0)
        return nb_give_message(&call);
    dbus_set_error_const(err, DBUS_ERROR_INVALID_ARGS, "invalid call or argument type");
    return NULL;
}

/* The call's reply on the shared link; NULL with `err` set. */
static DBusMessage *nb_shared_call(DBusBusType bus, DBusMessage *call, nb_deadline deadline,
                                   DBusConnection **conn, DBusError *err)
{
    struct nb_shared *s = nb_take_link(bus, deadline, err);
    if (!s)
        return NULL;
    DBusMessage *reply = nb_link_call(&s->link, call, deadline, err);
    /* A caller that asks for the connection owns it; the next call opens another. */
    if (conn && s->link.conn)
        *conn = nb_link_release(&s->link);
    nb_release(s);
    return reply;
}

/* 0 for a method return, handed over when asked for; -1 with `err` set otherwise. */
static int nb_take_reply(DBusMessage *received, DBusMessage **reply, DBusError *err)
{
    NB_OWNED_MESSAGE *r = received;
    if (!r || dbus_set_error_from_message(err, r))
        return -1;
    if (reply)
        *reply = nb_give_message(&r);
    return 0;
}

int nb_querymethod_sync(DBusBusType bus, const char *dest, const char *path, const char *iface,
                        const char *method, DBusMessage **reply, DBusConnection **conn,
                        const int *types, int first, ...)
{
    /* The bound covers the whole call: waiting for the link, connecting, the greeting. */
    nb_deadline deadline = nb_deadline_in(NB_CALL_TIMEOUT_MS);
    nb_init();
    if (reply)
        *reply = NULL;
    if (conn)
        *conn = NULL;
    NB_OWNED_ERROR err = DBUS_ERROR_INIT;
    va_list ap;
    va_start(ap, first);
    NB_OWNED_MESSAGE *call = nb_build_call(dest, path, iface, method, types, first, ap, &err);
    va_end(ap);
    int ret = -1;
    if (call)
        ret = nb_take_reply(nb_shared_call(bus, call, deadline, conn, &err), reply, &err);
    nb_note_result(ret, &err);
    return ret;
}

/* One receive loop: its rule with the owner it follows, its callback and options. */
struct nb_receiver {
    struct nb_match match;
    SignalFP cb;
    struct nb_receive_options opt;
    int linked; /* last state told: 1 subscribed, 0 not, -1 nothing told yet */
};

/* The size of the options' first layout, which every caller's reach. */
#define NB_OPTIONS_FIRST_SIZE (offsetof(struct nb_receive_options, wait_ms) + sizeof(unsigned int))

/* The caller's options, the fields it does not know at their defaults; -1 for a size that
 * no nembra.h gives, or a later one's, whose options this library would ignore. */
static int nb_take_options(struct nb_receive_options *opt,
                           const struct nb_receive_options *given)
{
    memset(opt, 0, sizeof(*opt));
    if (given && (given->size < NB_OPTIONS_FIRST_SIZE || given->size > sizeof(*opt)))
        return -1;
    if (given)
        memcpy(opt, given, given->size);
    opt->size = sizeof(*opt);
    return 0;
}

static void nb_tell_link(struct nb_receiver *rx, int linked)
{
    if (rx->linked == linked)
        return;
    rx->linked = linked;
    if (rx->opt.link_state)
        rx->opt.link_state(linked);
}

enum { NB_SUB_OK = 0, NB_SUB_RETRY = -1, NB_SUB_INVALID = -2 };

static int nb_add_match(DBusConnection *conn, const char *rule)
{
    NB_OWNED_ERROR err = DBUS_ERROR_INIT;
    dbus_bus_add_match(conn, rule, &err);
    if (!dbus_error_is_set(&err))
        return NB_SUB_OK;
    return dbus_error_has_name(&err, DBUS_ERROR_MATCH_RULE_INVALID) ? NB_SUB_INVALID
                                                                    : NB_SUB_RETRY;
}

/* The blocking wait keeps every other message queued, in order, for the loop. libdbus
 * matches the answer by its serial alone; nb_owner_answer takes it from the bus only. */
static int nb_ask_owner(DBusConnection *conn, struct nb_owner *owner)
{
    NB_OWNED_MESSAGE *ask = nb_owner_question(owner);
    DBusPendingCall *pending = NULL;
    if (!ask || !dbus_connection_send_with_reply(conn, ask, &pending, NB_CALL_TIMEOUT_MS) ||
        !pending)
        return NB_SUB_RETRY;
    dbus_pending_call_block(pending);
    NB_OWNED_MESSAGE *answer = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    return answer && nb_owner_answer(owner, answer) == 0 ? NB_SUB_OK : NB_SUB_RETRY;
}

/*
 * Order matters: owner changes are subscribed to before the owner is asked for, and the
 * rule itself only after the answer, so no broadcast of the rule is judged before the
 * owner is known. Owner changes queued ahead of the answer are applied after it; they end
 * at the state the answer gave.
 */
static int nb_subscribe(DBusConnection *conn, struct nb_receiver *rx, const char *rule)
{
    struct nb_owner *owner = &rx->match.owner;
    nb_owner_forget(owner);
    if (nb_owner_follows(owner)) {
        char owner_rule[NB_RULE_MAX];
        snprintf(owner_rule, sizeof(owner_rule),
                 "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                 "',member='NameOwnerChanged',arg0='%s'",
                 owner->name);
        int ret = nb_add_match(conn, owner_rule);
        if (ret == NB_SUB_OK)
            ret = nb_ask_owner(conn, owner);
        if (ret != NB_SUB_OK)
            return ret;
    }
    return nb_add_match(conn, rule);
}

static void nb_dispatch(struct nb_receiver *rx, DBusMessage *msg)
{
    nb_owner_follow(&rx->match.owner, msg);
    switch (nb_match_message(&rx->match, msg)) {
    case NB_MATCH:
        rx->cb(msg);
        break;
    case NB_FOREIGN:
        if (rx->opt.rejected)
            rx->opt.rejected(msg);
        break;
    default:
        break;
    }
}

/* Hands every queued message on; 0 once the bus has gone. */
static int nb_drain(DBusConnection *conn, struct nb_receiver *rx)
{
    int alive = 1;
    for (;;) {
        NB_OWNED_MESSAGE *msg = dbus_connection_pop_message(conn);
        if (!msg)
            return alive;
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected"))
            alive = 0;
        else
            nb_dispatch(rx, msg);
    }
}

static void nb_pump(DBusConnection *conn, struct nb_receiver *rx, int wait_ms)
{
    for (;;) {
        int alive = dbus_connection_read_write(conn, wait_ms);
        if (!nb_drain(conn, rx) || !alive)
            return;
    }
}

/* Connects and subscribes; NB_SUB_OK with the link ready to pump. */
static int nb_listen(struct nb_link *link, struct nb_receiver *rx, const char *rule)
{
    NB_OWNED_ERROR err = DBUS_ERROR_INIT;
    /* Nothing waits on this thread, so the greeting may take as long as the bus does. */
    int up = nb_link_up(link, NB_NO_DEADLINE, &err);
    return up == 0 ? nb_subscribe(link->conn, rx, rule) : NB_SUB_RETRY;
}

int nb_receive(DBusBusType bus, const char *rule, SignalFP cb,
               const struct nb_receive_options *options)
{
    nb_init();
    struct nb_receiver rx = {.cb = cb, .linked = -1};
    if (!rule || !cb || nb_take_options(&rx.opt, options) < 0 ||
        nb_match_init(&rx.match, rule) < 0)
        return -1;
    unsigned int wait_ms = rx.opt.wait_ms;
    int wait = wait_ms == 0 ? -1 : wait_ms > 60000 ? 60000 : (int)wait_ms;
    struct nb_link link;
    nb_link_init(&link, bus, NULL);
    for (unsigned int pause = 1;; pause = pause < NB_PAUSE_MAX_S ? pause * 2 : pause) {
        int sub = nb_listen(&link, &rx, rule);
        if (sub == NB_SUB_OK) {
            pause = 1;
            nb_tell_link(&rx, 1);
            nb_pump(link.conn, &rx, wait);
        }
        nb_link_drop(&link);
        nb_tell_link(&rx, 0);
        if (sub == NB_SUB_INVALID)
            return -1;
        sleep(pause);
    }
}

int nb_receivesignal_watch(DBusBusType bus, const char *rule, SignalFP cb, SignalFP rejected,
                           LinkStateFP link_state, unsigned int wait_ms)
{
    struct nb_receive_options options = {sizeof(options), rejected, link_state, wait_ms};
    return nb_receive(bus, rule, cb, &options);
}

int nb_receivesignal_ex(DBusBusType bus, const char *rule, SignalFP cb, SignalFP rejected,
                        unsigned int wait_ms)
{
    struct nb_receive_options options = {sizeof(options), rejected, NULL, wait_ms};
    return nb_receive(bus, rule, cb, &options);
}

int nb_receivesignal(DBusBusType bus, const char *rule, SignalFP cb, unsigned int wait_ms)
{
    struct nb_receive_options options = {sizeof(options), NULL, NULL, wait_ms};
    return nb_receive(bus, rule, cb, &options);
}
