#include "nembra.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define NB_RULE_MAX 1024
#define NB_PAUSE_MAX_S 8

static DBusConnection *nb_connect(DBusBusType bus)
{
    /* Callers come from several threads; this is idempotent. */
    if (!dbus_threads_init_default())
        return NULL;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get_private(bus, &err);
    dbus_error_free(&err);
    /* A private bus connection would otherwise _exit(1) the process when the bus goes. */
    if (conn)
        dbus_connection_set_exit_on_disconnect(conn, FALSE);
    return conn;
}

static void nb_disconnect(DBusConnection *conn)
{
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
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

static int nb_call(DBusConnection *conn, DBusMessage *call, DBusMessage **reply)
{
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *r =
        dbus_connection_send_with_reply_and_block(conn, call, NB_CALL_TIMEOUT_MS, &err);
    /* An error reply comes back as a set error and no message. */
    dbus_error_free(&err);
    if (!r)
        return -1;
    if (reply)
        *reply = r;
    else
        dbus_message_unref(r);
    return 0;
}

int nb_querymethod_sync(DBusBusType bus, const char *dest, const char *path, const char *iface,
                        const char *method, DBusMessage **reply, DBusConnection **conn,
                        const int *types, int first, ...)
{
    if (reply)
        *reply = NULL;
    if (conn)
        *conn = NULL;
    if (!dest || !path || !method)
        return -1;

    DBusMessage *call = dbus_message_new_method_call(dest, path, iface, method);
    if (!call)
        return -1;
    va_list ap;
    va_start(ap, first);
    int ret = nb_append_args(call, types, first, ap);
    va_end(ap);
    if (ret < 0) {
        dbus_message_unref(call);
        return -1;
    }

    DBusConnection *c = nb_connect(bus);
    if (!c) {
        dbus_message_unref(call);
        return -1;
    }
    ret = nb_call(c, call, reply);
    dbus_message_unref(call);
    if (conn)
        *conn = c;
    else
        nb_disconnect(c);
    return ret;
}

/* The keys of a match rule that are checked on this side of the connection. */
struct nb_rule {
    char text[NB_RULE_MAX];
    const char *type, *sender, *interface, *member, *path;
};

/* One receive loop: its rule, its callbacks and, when the rule's sender is a well-known
 * name, the unique name of that name's current owner ("" while it has none). */
struct nb_receiver {
    struct nb_rule rule;
    SignalFP cb, rejected;
    char owner[DBUS_MAXIMUM_NAME_LENGTH + 1];
};

static void nb_rule_set(struct nb_rule *r, const char *key, const char *val)
{
    if (strcmp(key, "type") == 0)
        r->type = val;
    else if (strcmp(key, "sender") == 0)
        r->sender = val;
    else if (strcmp(key, "interface") == 0)
        r->interface = val;
    else if (strcmp(key, "member") == 0)
        r->member = val;
    else if (strcmp(key, "path") == 0)
        r->path = val;
}

/* Parses key='value' pairs separated by ',' in place; other keys are left to the bus. */
static int nb_rule_parse(struct nb_rule *r, const char *rule)
{
    memset(r, 0, sizeof(*r));
    if (strlen(rule) >= sizeof(r->text))
        return -1;
    strcpy(r->text, rule);
    char *p = r->text;
    while (*p) {
        char *eq = strchr(p, '=');
        if (!eq || eq[1] != '\'')
            return -1;
        *eq = '\0';
        char *val = eq + 2;
        char *end = strchr(val, '\'');
        if (!end)
            return -1;
        *end = '\0';
        nb_rule_set(r, p, val);
        p = end + 1;
        if (*p == ',')
            ++p;
        else if (*p)
            return -1;
    }
    /* The sender goes into a rule of our own, so it must be a plain bus name. */
    if (r->sender && !dbus_validate_bus_name(r->sender, NULL))
        return -1;
    return 0;
}

/* A unique name (":1.42") is compared as it stands; a well-known name by its owner. */
static int nb_follows_owner(const struct nb_rule *r)
{
    return r->sender && r->sender[0] != ':';
}

static void nb_owner_set(struct nb_receiver *rx, const char *unique)
{
    snprintf(rx->owner, sizeof(rx->owner), "%s", unique);
}

static int nb_field_matches(const char *want, const char *have)
{
    return !want || (have && strcmp(want, have) == 0);
}

enum { NB_NO_MATCH, NB_MATCH, NB_FOREIGN };

/* The bus writes the sender's unique name into every message it routes. */
static int nb_sender_matches(const struct nb_receiver *rx, DBusMessage *msg)
{
    if (!rx->rule.sender)
        return 1;
    const char *want = nb_follows_owner(&rx->rule) ? rx->owner : rx->rule.sender;
    const char *have = dbus_message_get_sender(msg);
    return *want && have && strcmp(want, have) == 0;
}

static int nb_rule_match(const struct nb_receiver *rx, DBusMessage *msg)
{
    const struct nb_rule *r = &rx->rule;
    if (r->type && dbus_message_type_from_string(r->type) != dbus_message_get_type(msg))
        return NB_NO_MATCH;
    if (!nb_field_matches(r->interface, dbus_message_get_interface(msg)) ||
        !nb_field_matches(r->member, dbus_message_get_member(msg)) ||
        !nb_field_matches(r->path, dbus_message_get_path(msg)))
        return NB_NO_MATCH;
    return nb_sender_matches(rx, msg) ? NB_MATCH : NB_FOREIGN;
}

/* Keeps the owner current. Only the bus itself can send with its own name as sender, so a
 * NameOwnerChanged sent by a peer straight to this connection changes nothing. */
static void nb_owner_follow(struct nb_receiver *rx, DBusMessage *msg)
{
    if (!nb_follows_owner(&rx->rule) ||
        !dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
        return;
    const char *sender = dbus_message_get_sender(msg);
    if (!sender || strcmp(sender, DBUS_SERVICE_DBUS) != 0)
        return;
    const char *name = NULL, *old_owner = NULL, *new_owner = NULL;
    if (!dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                               &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID))
        return;
    if (strcmp(name, rx->rule.sender) == 0)
        nb_owner_set(rx, new_owner);
}

enum { NB_SUB_OK = 0, NB_SUB_RETRY = -1, NB_SUB_INVALID = -2 };

static int nb_add_match(DBusConnection *conn, const char *rule)
{
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(conn, rule, &err);
    int ret = NB_SUB_OK;
    if (dbus_error_is_set(&err))
        ret = dbus_error_has_name(&err, DBUS_ERROR_MATCH_RULE_INVALID) ? NB_SUB_INVALID
                                                                       : NB_SUB_RETRY;
    dbus_error_free(&err);
    return ret;
}

static int nb_owner_reply(struct nb_receiver *rx, DBusMessage *reply, const DBusError *err)
{
    if (!reply) {
        if (!dbus_error_has_name(err, DBUS_ERROR_NAME_HAS_NO_OWNER))
            return NB_SUB_RETRY;
        nb_owner_set(rx, "");
        return NB_SUB_OK;
    }
    const char *owner = NULL;
    if (!dbus_message_get_args(reply, NULL, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        return NB_SUB_RETRY;
    nb_owner_set(rx, owner);
    return NB_SUB_OK;
}

static int nb_owner_query(DBusConnection *conn, struct nb_receiver *rx)
{
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (!call)
        return NB_SUB_RETRY;
    const char *name = rx->rule.sender;
    if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        return NB_SUB_RETRY;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(conn, call, NB_CALL_TIMEOUT_MS, &err);
    dbus_message_unref(call);
    int ret = nb_owner_reply(rx, reply, &err);
    if (reply)
        dbus_message_unref(reply);
    dbus_error_free(&err);
    return ret;
}

/*
 * Order matters: owner changes are subscribed to before the owner is asked for, and the
 * rule itself only after the answer, so no broadcast of the rule is judged before the
 * owner is known. Owner changes queued ahead of the answer are applied after it; they end
 * at the state the answer gave.
 */
static int nb_subscribe(DBusConnection *conn, struct nb_receiver *rx, const char *rule)
{
    nb_owner_set(rx, "");
    if (nb_follows_owner(&rx->rule)) {
        char owner_rule[NB_RULE_MAX];
        snprintf(owner_rule, sizeof(owner_rule),
                 "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                 "',member='NameOwnerChanged',arg0='%s'",
                 rx->rule.sender);
        int ret = nb_add_match(conn, owner_rule);
        if (ret == NB_SUB_OK)
            ret = nb_owner_query(conn, rx);
        if (ret != NB_SUB_OK)
            return ret;
    }
    return nb_add_match(conn, rule);
}

static void nb_dispatch(struct nb_receiver *rx, DBusMessage *msg)
{
    nb_owner_follow(rx, msg);
    switch (nb_rule_match(rx, msg)) {
    case NB_MATCH:
        rx->cb(msg);
        break;
    case NB_FOREIGN:
        if (rx->rejected)
            rx->rejected(msg);
        break;
    default:
        break;
    }
}

/* Hands every queued message on; 0 once the bus has gone. */
static int nb_drain(DBusConnection *conn, struct nb_receiver *rx)
{
    int alive = 1;
    DBusMessage *msg;
    while ((msg = dbus_connection_pop_message(conn)) != NULL) {
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected"))
            alive = 0;
        else
            nb_dispatch(rx, msg);
        dbus_message_unref(msg);
    }
    return alive;
}

static void nb_pump(DBusConnection *conn, struct nb_receiver *rx, int wait_ms)
{
    for (;;) {
        int alive = dbus_connection_read_write(conn, wait_ms);
        if (!nb_drain(conn, rx) || !alive)
            return;
    }
}

int nb_receivesignal_ex(DBusBusType bus, const char *rule, SignalFP cb, SignalFP rejected,
                        unsigned int wait_ms)
{
    struct nb_receiver rx;
    if (!rule || !cb || nb_rule_parse(&rx.rule, rule) < 0)
        return -1;
    rx.cb = cb;
    rx.rejected = rejected;
    /* 0 means wait without bound. */
    int wait = wait_ms == 0 ? -1 : wait_ms > 60000 ? 60000 : (int)wait_ms;
    unsigned int pause = 1;
    for (;;) {
        DBusConnection *conn = nb_connect(bus);
        if (conn) {
            int sub = nb_subscribe(conn, &rx, rule);
            if (sub == NB_SUB_INVALID) {
                nb_disconnect(conn);
                return -1;
            }
            if (sub == NB_SUB_OK) {
                pause = 1;
                nb_pump(conn, &rx, wait);
            }
            nb_disconnect(conn);
        }
        sleep(pause);
        if (pause < NB_PAUSE_MAX_S)
            pause *= 2;
    }
}

int nb_receivesignal(DBusBusType bus, const char *rule, SignalFP cb, unsigned int wait_ms)
{
    return nb_receivesignal_ex(bus, rule, cb, NULL, wait_ms);
}
