/* Match rules and owner tracking, checked on this side of the connection: no bus, no I/O,
 * so they can be driven in-process (unit tests, the fuzzer). Internal to libnembra. */
#ifndef NEMBRA_RULE_H
#define NEMBRA_RULE_H

#include <dbus/dbus.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NB_RULE_MAX 1024

/* The keys of a match rule that are checked here; each points into `text`, null when the
 * rule does not have it. */
struct nb_rule {
    char text[NB_RULE_MAX];
    const char *type, *sender, *interface, *member, *path;
};

/* A rule and, when its sender is a well-known name, the unique name of that name's
 * current owner ("" while it has none or is not known yet). */
struct nb_match {
    struct nb_rule rule;
    char owner[DBUS_MAXIMUM_NAME_LENGTH + 1];
};

enum nb_verdict { NB_NO_MATCH, NB_MATCH, NB_FOREIGN };

/* Parses key='value' pairs separated by ','; keys other than the five above are left to
 * the bus. 0, or -1 for text that is not such a list, is too long, or has a sender that is
 * not a bus name. The owner starts unknown. */
int nb_match_init(struct nb_match *m, const char *rule);

/* Whether the rule's sender is a well-known name, whose owner is followed. */
int nb_match_follows_owner(const struct nb_match *m);

void nb_match_set_owner(struct nb_match *m, const char *unique);

/* NB_MATCH when every key agrees; NB_FOREIGN when every key but the sender does. */
enum nb_verdict nb_match_message(const struct nb_match *m, DBusMessage *msg);

/* Applies a NameOwnerChanged about the rule's sender that the bus itself sent; any other
 * message changes nothing. */
void nb_match_follow(struct nb_match *m, DBusMessage *msg);

#ifdef __cplusplus
}
#endif

#endif
