/* nembra: small synchronous helpers over libdbus-1 for talking to one bus service. */
#ifndef NEMBRA_H
#define NEMBRA_H

#include <dbus/dbus.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NB_EXPORT __attribute__((visibility("default")))

/* Longest wait for a method reply, in milliseconds. */
#define NB_CALL_TIMEOUT_MS 10000

typedef int (*SignalFP)(DBusMessage *msg);

/*
 * Calls method `method` of `iface` on object `path` of `dest` and waits for the reply.
 *
 * Arguments: `types` lists one D-Bus type code per argument and ends with
 * DBUS_TYPE_INVALID; the first argument's value is `first`, the others follow in the
 * variable part. Only int-sized basic types are taken (INT32, UINT32, BOOLEAN). A null
 * `types` sends no arguments.
 *
 * `reply`, if not null, receives the reply message on success (the caller unrefs it) and
 * null otherwise. `conn`, if not null, receives the private connection used; the caller
 * closes and unrefs it. Every call uses its own connection, so calls from several
 * threads, and from inside a nb_receivesignal callback, never wait on each other.
 *
 * Returns 0 when the method returned a normal reply; -1 when there is no bus, no owner of
 * `dest`, an error reply, or no reply within NB_CALL_TIMEOUT_MS.
 */
NB_EXPORT int nb_querymethod_sync(DBusBusType bus, const char *dest, const char *path,
                                  const char *iface, const char *method,
                                  DBusMessage **reply, DBusConnection **conn,
                                  const int *types, int first, ...);

/*
 * Subscribes to `rule` (a match rule: its type, sender, interface, member and path keys are
 * also checked here, since libdbus hands over unicast messages whatever the rule) and
 * calls `cb` with every matching message; the message stays the library's.
 *
 * A sender key with a well-known name ("sender='com.example.service'") matches only
 * messages sent by the name's current owner: the loop asks the bus for the owner when it
 * subscribes and follows the bus's NameOwnerChanged signals from then on. While the name
 * has no owner nothing matches. A sender key with a unique name (":1.42") is compared as
 * it stands.
 *
 * Runs for the life of the process: when the bus goes away it connects again after a
 * pause and subscribes again. `wait_ms` bounds one wait for bus traffic.
 * Returns -1 only when the arguments or the rule are invalid.
 */
NB_EXPORT int nb_receivesignal(DBusBusType bus, const char *rule, SignalFP cb,
                               unsigned int wait_ms);

/*
 * nb_receivesignal, and `rejected`, if not null, is called with every message that
 * matches all keys of the rule but the sender: in practice one sent straight to this
 * connection by some other peer, since the bus keeps others' broadcasts away. The message
 * stays the library's; `rejected` runs on the receiving thread, like `cb`.
 */
NB_EXPORT int nb_receivesignal_ex(DBusBusType bus, const char *rule, SignalFP cb,
                                  SignalFP rejected, unsigned int wait_ms);

#ifdef __cplusplus
}
#endif

#endif
