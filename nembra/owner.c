/*
 * Keeps who owns one bus name in two fields: whether the owner is known, and its unique name,
 * which may be empty. The name is stored once at the start; its owner then comes from the reply to
 * GetNameOwner or from a NameOwnerChanged signal, each accepted only with the bus as sender. Names
 * that own themselves skip this and are known at once.
 */
#include "owner.h"

#include <stdio.h>
#include <string.h>

static void nb_owner_set(struct nb_owner *o, const char *unique)
{
    /* An empty `unique` with `known` set means that the bus reported no owner, which differs from
       not having heard yet. */
    snprintf(o->unique, sizeof(o->unique), "%s", unique);
    o->known = 1;
}

void nb_owner_init(struct nb_owner *o, const char *name)
{
    snprintf(o->name, sizeof(o->name), "%s", name);
    nb_owner_forget(o);
}

int nb_owner_follows(const struct nb_owner *o)
{
    return o->name[0] && o->name[0] != ':' && strcmp(o->name, DBUS_SERVICE_DBUS) != 0;
}

void nb_owner_forget(struct nb_owner *o)
{
    if (o->name[0] && !nb_owner_follows(o)) {
        nb_owner_set(o, o->name);
        return;
    }
    o->unique[0] = '\0';
    o->known = 0;
}

/* Only the bus can send in its own name: it sets every other sender itself. */
int nb_sent_by_bus(DBusMessage *msg)
{
    const char *sender = dbus_message_get_sender(msg);
    return sender && strcmp(sender, DBUS_SERVICE_DBUS) == 0;
}

int nb_owner_sent(const struct nb_owner *o, DBusMessage *msg)
{
    const char *sender = dbus_message_get_sender(msg);
    return o->known && o->unique[0] && sender && strcmp(sender, o->unique) == 0;
}

DBusMessage *nb_owner_question(const struct nb_owner *o)
{
    DBusMessage *ask = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                    DBUS_INTERFACE_DBUS, "GetNameOwner");
    const char *name = o->name;
    if (ask && !dbus_message_append_args(ask, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(ask);
        return NULL;
    }
    return ask;
}

int nb_owner_answer(struct nb_owner *o, DBusMessage *answer)
{
    if (!nb_owner_follows(o) || !nb_sent_by_bus(answer))
        return -1;
    /* Stays null for any other error and for a return that does not carry a string, so both end as
       unknown. The string belongs to `answer`, so nb_owner_set copies it. */
    const char *owner = NULL;
    if (dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_METHOD_RETURN)
        dbus_message_get_args(answer, NULL, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID);
    else if (dbus_message_is_error(answer, DBUS_ERROR_NAME_HAS_NO_OWNER))
        owner = "";
    if (!owner) {
        nb_owner_forget(o);
        return -1;
    }
    nb_owner_set(o, owner);
    return 0;
}

void nb_owner_follow(struct nb_owner *o, DBusMessage *msg)
{
    if (!nb_owner_follows(o) || !nb_sent_by_bus(msg) ||
        !dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
        return;
    const char *name = NULL, *old_owner = NULL, *new_owner = NULL;
    /* When the name is given up, `new_owner` is empty, and nb_owner_sent then refuses every
       message until the next change. */
    if (dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                              DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        strcmp(name, o->name) == 0)
        nb_owner_set(o, new_owner);
}
