/* Who owns a bus name: the unique name of its owner, as the bus last said. The calls keep
 * one for the name they call, asked of the bus (GetNameOwner) when a reply comes from
 * someone else; the receive loop keeps one for its rule's sender, asked on subscribing and
 * followed through the bus's NameOwnerChanged. Only the bus's own messages change it, as
 * no peer can send under the bus's name. No I/O. Internal to libnembra. */
#ifndef NEMBRA_OWNER_H
#define NEMBRA_OWNER_H

#include <dbus/dbus.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nb_owner {
    char name[DBUS_MAXIMUM_NAME_LENGTH + 1];   /* the bus name whose owner is kept */
    char unique[DBUS_MAXIMUM_NAME_LENGTH + 1]; /* its owner; "" while it has none */
    int known;                                 /* the bus said so, or the name owns itself */
};

/* Keeps `name` (a bus name, or "" for none), its owner not known yet unless the name owns
 * itself: a unique name (":1.42") and the bus's own name do. */
void nb_owner_init(struct nb_owner *o, const char *name);

/* Whether the owner has to be learned from the bus: a well-known name but the bus's. */
int nb_owner_follows(const struct nb_owner *o);

/* Forgets what the bus said, as when a new connection may find a new owner. */
void nb_owner_forget(struct nb_owner *o);

int nb_sent_by_bus(DBusMessage *msg);

/* Whether the name's known owner sent `msg`; never while it has none. */
int nb_owner_sent(const struct nb_owner *o, DBusMessage *msg);

/* The question for the bus, GetNameOwner(name); NULL without memory. */
DBusMessage *nb_owner_question(const struct nb_owner *o);

/* Takes the bus's answer to the question: the owner, or none for NameHasNoOwner. 0 when
 * taken; -1 for any other answer, which leaves the owner unknown, and for one the bus did
 * not send or about a name that owns itself, which change nothing. */
int nb_owner_answer(struct nb_owner *o, DBusMessage *answer);

/* Applies a NameOwnerChanged about the name that the bus sent; any other message
 * changes nothing. */
void nb_owner_follow(struct nb_owner *o, DBusMessage *msg);

#ifdef __cplusplus
}
#endif

#endif
