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
    const char *type, *interface, *member, *path;
};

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
        if (strcmp(p, "type") == 0)
            r->type = val;
        else if (strcmp(p, "interface") == 0)
            r->interface = val;
        else if (strcmp(p, "member") == 0)
            r->member = val;
        else if (strcmp(p, "path") == 0)
            r->path = val;
        p = end + 1;
        if (*p == ',')
            ++p;
        else if (*p)
            return -1;
    }
    return 0;
}

static int nb_field_matches(const char *want, const char *have)
{
    return !want || (have && strcmp(want, have) == 0);
}

static int nb_rule_matches(const struct nb_rule *r, DBusMessage *msg)
{
    if (r->type && dbus_message_type_from_string(r->type) != dbus_message_get_type(msg))
        return 0;
    return nb_field_matches(r->interface, dbus_message_get_interface(msg)) &&
           nb_field_matches(r->member, dbus_message_get_member(msg)) &&
           nb_field_matches(r->path, dbus_message_get_path(msg));
}

enum { NB_SUB_OK = 0, NB_SUB_RETRY = -1, NB_SUB_INVALID = -2 };

static int nb_subscribe(DBusConnection *conn, const char *rule)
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

/* Hands every queued message that matches to the callback; 0 once the bus has gone. */
static int nb_drain(DBusConnection *conn, const struct nb_rule *rule, SignalFP cb)
{
    int alive = 1;
    DBusMessage *msg;
    while ((msg = dbus_connection_pop_message(conn)) != NULL) {
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected"))
            alive = 0;
        else if (nb_rule_matches(rule, msg))
            cb(msg);
        dbus_message_unref(msg);
    }
    return alive;
}

static void nb_pump(DBusConnection *conn, const struct nb_rule *rule, SignalFP cb, int wait_ms)
{
    for (;;) {
        int alive = dbus_connection_read_write(conn, wait_ms);
        if (!nb_drain(conn, rule, cb) || !alive)
            return;
    }
}

int nb_receivesignal(DBusBusType bus, const char *rule, SignalFP cb, unsigned int wait_ms)
{
    struct nb_rule parsed;
    if (!rule || !cb || nb_rule_parse(&parsed, rule) < 0)
        return -1;
    /* 0 means wait without bound. */
    int wait = wait_ms == 0 ? -1 : wait_ms > 60000 ? 60000 : (int)wait_ms;
    unsigned int pause = 1;
    for (;;) {
        DBusConnection *conn = nb_connect(bus);
        if (conn) {
            int sub = nb_subscribe(conn, rule);
            if (sub == NB_SUB_INVALID) {
                nb_disconnect(conn);
                return -1;
            }
            if (sub == NB_SUB_OK) {
                pause = 1;
                nb_pump(conn, &parsed, cb, wait);
            }
            nb_disconnect(conn);
        }
        sleep(pause);
        if (pause < NB_PAUSE_MAX_S)
            pause *= 2;
    }
}
