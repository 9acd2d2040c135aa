/* Match rules, checked on this side of the connection: no bus, no I/O, so they can be
 * driven in-process (the fuzzer). Internal to libnembra. */
#ifndef NEMBRA_RULE_H
#define NEMBRA_RULE_H

#include <dbus/dbus.h>

#include "owner.h"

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

/* A rule and the owner of its sender: a well-known name matches only messages from its
 * current owner, a unique name is compared as it stands. */
struct nb_match {
    struct nb_rule rule;
    struct nb_owner owner; /* of the rule's sender; its name is "" when the rule has none */
};

enum nb_verdict { NB_NO_MATCH, NB_MATCH, NB_FOREIGN };

/* Parses key='value' pairs separated by ','; keys other than the five above are left to
 * the bus. 0, or -1 for text that is not such a list, is too long, or has a sender that is
 * not a bus name. A well-known sender's owner starts unknown. */
int nb_match_init(struct nb_match *m, const char *rule);

/* NB_MATCH when every key agrees; NB_FOREIGN when every key but the sender does. */
enum nb_verdict nb_match_message(const struct nb_match *m, DBusMessage *msg);

#ifdef __cplusplus
}
#endif

#endif
