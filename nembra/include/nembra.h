/* nembra: small synchronous helpers over libdbus-1 for talking to one bus service. */
#ifndef NEMBRA_H
#define NEMBRA_H

#include <dbus/dbus.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NB_EXPORT __attribute__((visibility("default")))
/* Kept exported for programs linked against them; new code calls nb_receive. */
#define NB_DEPRECATED __attribute__((deprecated("use nb_receive")))

/* Longest time one nb_querymethod_sync takes, in milliseconds, everything included. */
#define NB_CALL_TIMEOUT_MS 10000

typedef int (*SignalFP)(DBusMessage *msg);
/* Told 1 when a receive loop's rule is in force at the bus, 0 when it is no longer. */
typedef void (*LinkStateFP)(int linked);

/*
 * Calls method `method` of `iface` on object `path` of `dest` and waits for the reply.
 *
 * Arguments: `types` lists one D-Bus type code per argument and ends with
 * DBUS_TYPE_INVALID; the first argument's value is `first`, the others follow in the
 * variable part. Only int-sized basic types are taken (INT32, UINT32, BOOLEAN). A null
 * `types` sends no arguments.
 *
 * Connection: the calls of the process share one private connection per bus, opened on
 * the first call (the address in DBUS_SYSTEM_BUS_ADDRESS, else
 * unix:path=/var/run/dbus/system_bus_socket; DBUS_SESSION_BUS_ADDRESS for the session
 * bus) and opened again when the bus has gone away. Calls from several threads, and from
 * inside a nb_receive callback, are made one at a time on it; a call waits for the
 * one in progress at most until its own time is up.
 *
 * Time: the whole call, from entry to return, takes at most NB_CALL_TIMEOUT_MS: waiting
 * for the connection, connecting, authenticating, the bus's greeting and the reply. A
 * connection whose greeting is cut short by that bound is kept and carried on by the next
 * call; a call that could not even be sent by then is taken back by closing the
 * connection.
 *
 * `reply`, if not null, receives the reply message on success (the caller unrefs it) and
 * null otherwise. `conn`, if not null, receives the connection the call used, which the
 * caller then owns (closes and unrefs); the next call opens another.
 *
 * Returns 0 when the method returned a normal reply; -1 when the arguments are not valid,
 * there is no bus, no owner of `dest`, an error reply, or no reply in time. The library
 * logs nothing: after a -1, nb_last_error_name() and nb_last_error_message() tell why.
 */
NB_EXPORT int nb_querymethod_sync(DBusBusType bus, const char *dest, const char *path,
                                  const char *iface, const char *method,
                                  DBusMessage **reply, DBusConnection **conn,
                                  const int *types, int first, ...);

/*
 * The D-Bus error name (such as "org.freedesktop.DBus.Error.NoReply", or the one of the
 * peer's error reply) and message of the calling thread's last nb_querymethod_sync that
 * returned -1; empty strings after one that returned 0. Each thread has its own; the text
 * stays valid until that thread's next call.
 */
NB_EXPORT const char *nb_last_error_name(void);
NB_EXPORT const char *nb_last_error_message(void);

/*
 * What a receive loop is asked for beyond its rule and callback. Start from
 * NB_RECEIVE_OPTIONS_INIT, which sets `size` and every option to its default, and set the
 * ones wanted:
 *
 *     struct nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
 *     options.link_state = on_link;
 *
 * Later versions add fields at the end only, and `size` tells the library which ones the
 * caller knows: a program keeps working with every later libnembra 1.x, and one built
 * against a later nembra.h is refused by an earlier library rather than having options
 * ignored (its package depends on the later one anyway).
 */
struct nb_receive_options {
    size_t size; /* sizeof(struct nb_receive_options), as the caller was built */
    /* If not null, called with every message that matches all keys of the rule but the
     * sender: in practice one sent straight to this connection by some other peer, since
     * the bus keeps others' broadcasts away. */
    SignalFP rejected;
    /* If not null, told how the loop stands with the bus, only when that changes: 1 once
     * the rule is subscribed (matching messages reach the callback from then on), 0 when
     * the connection is lost or an attempt to connect and subscribe fails. The first call
     * is 1 or 0, whichever comes first; while the bus stays away its retries tell nothing
     * more. It costs no wake-up: the loop tells only what it learns as it goes. */
    LinkStateFP link_state;
    /* The longest the loop sleeps without bus traffic before it looks again, in
     * milliseconds (at most 60000). 0, the default, means no bound: the thread sleeps
     * until a message arrives or the bus goes, and wakes for nothing else. */
    unsigned int wait_ms;
};

#define NB_RECEIVE_OPTIONS_INIT {sizeof(struct nb_receive_options), NULL, NULL, 0}

/*
 * Subscribes to `rule` (a match rule: its type, sender, interface, member and path keys are
 * also checked here, since libdbus hands over unicast messages whatever the rule) and
 * calls `cb` with every matching message. `options`, if not null, adds what
 * struct nb_receive_options lists; null leaves every option at its default. Every callback
 * runs on the receiving thread, and the message it gets stays the library's.
 *
 * A sender key with a well-known name ("sender='com.example.service'") matches only
 * messages sent by the name's current owner: the loop asks the bus for the owner when it
 * subscribes and follows the bus's NameOwnerChanged signals from then on. While the name
 * has no owner nothing matches. A sender key with a unique name (":1.42") is compared as
 * it stands.
 *
 * The loop has a connection of its own, which only it reads, so it can sleep on it while
 * calls go out on the shared one; the callbacks may call nb_querymethod_sync.
 *
 * Runs for the life of the process: when the bus goes away it connects again after a
 * pause (1 s, doubling up to 8 s) and subscribes again.
 *
 * Returns -1 only when the arguments, the options' size or the rule are invalid. Added in
 * libnembra 1.2.
 */
NB_EXPORT int nb_receive(DBusBusType bus, const char *rule, SignalFP cb,
                         const struct nb_receive_options *options);

/* The earlier forms, for programs built against them: each is nb_receive with the options
 * it names and the others at their defaults. */
NB_EXPORT NB_DEPRECATED int nb_receivesignal(DBusBusType bus, const char *rule, SignalFP cb,
                                             unsigned int wait_ms);
NB_EXPORT NB_DEPRECATED int nb_receivesignal_ex(DBusBusType bus, const char *rule, SignalFP cb,
                                                SignalFP rejected, unsigned int wait_ms);
NB_EXPORT NB_DEPRECATED int nb_receivesignal_watch(DBusBusType bus, const char *rule,
                                                   SignalFP cb, SignalFP rejected,
                                                   LinkStateFP link_state,
                                                   unsigned int wait_ms);

#ifdef __cplusplus
}
#endif

#endif
