/*
 * Turns the text of a match rule into pointers to its values and judges messages against them.
 * nb_match_init copies the text, cuts it up in place and hands the sender to the owner record;
 * nb_match_message then only reads. The pointers lead into the struct's own text, so an nb_match
 * must not be copied by plain assignment.
 */
#include "rule.h"

#include <string.h>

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

/* Splits the copy in `text` in place. */
static int nb_rule_split(struct nb_rule *r)
{
    /* With type='signal',member='x' the first pass ends the key at the '=' and the value at its
       closing quote, then steps over the comma to member. Empty text gives a rule without keys,
       and a repeated key keeps its last value. */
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
    return 0;
}

int nb_match_init(struct nb_match *m, const char *rule)
{
    memset(m, 0, sizeof(*m));
    struct nb_rule *r = &m->rule;
    if (strlen(rule) >= sizeof(r->text))
        return -1;
    strcpy(r->text, rule);
    if (nb_rule_split(r) < 0)
        return -1;
    /* The sender goes into a rule of our own, so it must be a plain bus name. */
    if (r->sender && !dbus_validate_bus_name(r->sender, NULL))
        return -1;
    nb_owner_init(&m->owner, r->sender ? r->sender : "");
    return 0;
}

static int nb_field_matches(const char *want, const char *have)
{
    return !want || (have && strcmp(want, have) == 0);
}

/* The bus writes the sender's unique name into every message it routes. */
static int nb_sender_matches(const struct nb_match *m, DBusMessage *msg)
{
    return !m->rule.sender || nb_owner_sent(&m->owner, msg);
}

enum nb_verdict nb_match_message(const struct nb_match *m, DBusMessage *msg)
{
    const struct nb_rule *r = &m->rule;
    /* An unrecognised type name converts to the invalid type, which no received message has, so
       such a rule matches nothing. */
    if (r->type && dbus_message_type_from_string(r->type) != dbus_message_get_type(msg))
        return NB_NO_MATCH;
    if (!nb_field_matches(r->interface, dbus_message_get_interface(msg)) ||
        !nb_field_matches(r->member, dbus_message_get_member(msg)) ||
        !nb_field_matches(r->path, dbus_message_get_path(msg)))
        return NB_NO_MATCH;
    return nb_sender_matches(m, msg) ? NB_MATCH : NB_FOREIGN;
}
