// libnembra's rule matching and owner tracking, driven in-process without a bus.
//
// The input is text, one step a line:
//   line 1                        the match rule
//   m TYPE SENDER IFACE MEMBER PATH   a message (TYPE: signal, method_call, method_return,
//                                 error or a digit; "-" leaves a field out)
//   o NAME OLD NEW [FROM]         NameOwnerChanged(NAME, OLD, NEW) sent by FROM, by default
//                                 the bus itself ("-": an empty string)
//   s [OWNER [FROM]]              an answer to GetNameOwner sent by FROM, by default the
//                                 bus: OWNER, "-" for the bus's NameHasNoOwner error, or
//                                 without OWNER a return that lacks it
// Oracle: a plain reference parses the rule and follows the owner on its own; every
// verdict, every owner and the rule's acceptance must agree with it.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "owner.h"
#include "rule.h"

namespace {

using Field = std::optional<std::string>;

[[noreturn]] void finding(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "nembra_rules_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The reference: a rule read character by character.
struct RefRule {
    bool valid = false;
    Field type, sender, interface, member, path;
};

void ref_set(RefRule &r, const std::string &key, const std::string &value)
{
    if (key == "type")
        r.type = value;
    else if (key == "sender")
        r.sender = value;
    else if (key == "interface")
        r.interface = value;
    else if (key == "member")
        r.member = value;
    else if (key == "path")
        r.path = value;
}

RefRule ref_parse(const std::string &text)
{
    RefRule r;
    if (text.size() >= NB_RULE_MAX)
        return r;
    enum { KEY, OPEN, VALUE, AFTER } state = KEY;
    std::string key, value;
    for (char ch : text) {
        if (state == KEY && ch != '=') {
            key += ch;
        } else if (state == KEY) {
            state = OPEN;
        } else if (state == OPEN) {
            if (ch != '\'')
                return r;
            state = VALUE;
        } else if (state == VALUE && ch != '\'') {
            value += ch;
        } else if (state == VALUE) {
            ref_set(r, key, value);
            key.clear();
            value.clear();
            state = AFTER;
        } else if (ch == ',') {
            state = KEY;
        } else {
            return r;
        }
    }
    // Only the end of a pair, or of a pair and its comma, may end the rule.
    if (state == OPEN || state == VALUE || (state == KEY && !key.empty()))
        return r;
    r.valid = !r.sender || dbus_validate_bus_name(r.sender->c_str(), nullptr);
    return r;
}

int ref_type(const std::string &name)
{
    const char *names[] = {"method_call", "method_return", "error", "signal"};
    for (int i = 0; i < 4; ++i)
        if (name == names[i])
            return i + 1;
    return -1;
}

struct RefMessage {
    int type;
    Field sender, interface, member, path;
};

bool ref_field(const Field &want, const Field &have)
{
    return !want || (have && *want == *have);
}

// A unique name and the bus's own name own themselves; a well-known name's owner is
// learned from the bus.
bool ref_follows(const RefRule &r)
{
    return r.sender && (*r.sender)[0] != ':' && *r.sender != DBUS_SERVICE_DBUS;
}

enum nb_verdict ref_verdict(const RefRule &r, const std::string &owner, const RefMessage &m)
{
    if (r.type && ref_type(*r.type) != m.type)
        return NB_NO_MATCH;
    if (!ref_field(r.interface, m.interface) || !ref_field(r.member, m.member) ||
        !ref_field(r.path, m.path))
        return NB_NO_MATCH;
    if (!r.sender)
        return NB_MATCH;
    const std::string &want = ref_follows(r) ? owner : *r.sender;
    return !want.empty() && m.sender && *m.sender == want ? NB_MATCH : NB_FOREIGN;
}

// The library keeps at most a bus name's length of an owner.
std::string ref_owner(const std::string &s)
{
    return s.substr(0, DBUS_MAXIMUM_NAME_LENGTH);
}

// Words as C strings see them: each ends at its first NUL.
std::vector<std::string> words_of(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w.substr(0, w.find('\0')));
    return out;
}

Field field_of(const std::vector<std::string> &w, size_t i)
{
    if (i >= w.size() || w[i] == "-")
        return std::nullopt;
    return w[i];
}

int type_of(const std::string &word)
{
    int t = ref_type(word);
    if (t > 0)
        return t;
    return word.size() == 1 && word[0] >= '1' && word[0] <= '4' ? word[0] - '0' : 4;
}

// Sets what libdbus takes as valid; what it would refuse is left out of both sides.
void put(DBusMessage *msg, Field &f, dbus_bool_t (*valid)(const char *, DBusError *),
         dbus_bool_t (*set)(DBusMessage *, const char *))
{
    if (f && (!valid(f->c_str(), nullptr) || !set(msg, f->c_str())))
        f.reset();
}

DBusMessage *build(const std::vector<std::string> &w, RefMessage &ref)
{
    ref.type = type_of(w.size() > 1 ? w[1] : "signal");
    ref.sender = field_of(w, 2);
    ref.interface = field_of(w, 3);
    ref.member = field_of(w, 4);
    ref.path = field_of(w, 5);
    DBusMessage *msg = dbus_message_new(ref.type);
    if (!msg)
        return nullptr;
    put(msg, ref.sender, dbus_validate_bus_name, dbus_message_set_sender);
    put(msg, ref.interface, dbus_validate_interface, dbus_message_set_interface);
    put(msg, ref.member, dbus_validate_member, dbus_message_set_member);
    put(msg, ref.path, dbus_validate_path, dbus_message_set_path);
    return msg;
}

bool utf8(const std::string &s)
{
    return dbus_validate_utf8(s.c_str(), nullptr);
}

std::string text_of(const std::string &word)
{
    return word == "-" ? "" : word;
}

DBusMessage *owner_change(const std::vector<std::string> &w, RefMessage &ref)
{
    std::string from = w.size() > 4 ? w[4] : DBUS_SERVICE_DBUS;
    if (w.size() < 4 || !utf8(w[1]) || !utf8(w[2]) || !utf8(w[3]) ||
        !dbus_validate_bus_name(from.c_str(), nullptr))
        return nullptr;
    std::string args[3] = {text_of(w[1]), text_of(w[2]), text_of(w[3])};
    ref = {4, from, std::string(DBUS_INTERFACE_DBUS), std::string("NameOwnerChanged"),
           std::string(DBUS_PATH_DBUS)};
    DBusMessage *msg = dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                               "NameOwnerChanged");
    const char *a = args[0].c_str(), *b = args[1].c_str(), *c = args[2].c_str();
    if (!msg || !dbus_message_set_sender(msg, from.c_str()) ||
        !dbus_message_append_args(msg, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b,
                                  DBUS_TYPE_STRING, &c, DBUS_TYPE_INVALID)) {
        if (msg)
            dbus_message_unref(msg);
        return nullptr;
    }
    return msg;
}

struct Run {
    struct nb_match match;
    RefRule ref;
    std::string owner; // the reference's, of a sender it follows
};

void check_owner(const Run &run, const std::string &line)
{
    std::string want = ref_follows(run.ref) ? run.owner : run.ref.sender.value_or("");
    if (want != run.match.owner.unique)
        finding("owner differs", line + " -> library '" + run.match.owner.unique +
                                     "', reference '" + want + "'");
}

// The receive loop's order: the owner is followed first, then the message is judged.
void judge(Run &run, DBusMessage *msg, const RefMessage &ref, const std::string &line)
{
    nb_owner_follow(&run.match.owner, msg);
    enum nb_verdict got = nb_match_message(&run.match, msg);
    dbus_message_unref(msg);
    check_owner(run, line);
    if (got != ref_verdict(run.ref, run.owner, ref))
        finding("verdict differs", line + " -> library " + std::to_string(got));
}

void step_message(Run &run, const std::vector<std::string> &w, const std::string &line)
{
    RefMessage ref{};
    DBusMessage *msg = build(w, ref);
    // Without arguments even a NameOwnerChanged from the bus changes no owner.
    if (msg)
        judge(run, msg, ref, line);
}

void step_owner_change(Run &run, const std::vector<std::string> &w, const std::string &line)
{
    RefMessage ref{};
    DBusMessage *msg = owner_change(w, ref);
    if (!msg)
        return;
    if (ref_follows(run.ref) && *ref.sender == DBUS_SERVICE_DBUS &&
        text_of(w[1]) == *run.ref.sender)
        run.owner = ref_owner(text_of(w[3]));
    judge(run, msg, ref, line);
}

// GetNameOwner's answer as the bus gives it; NULL for what no peer could send.
DBusMessage *owner_answer(const std::vector<std::string> &w, const std::string &from)
{
    bool none = w.size() > 1 && w[1] == "-";
    DBusMessage *msg = dbus_message_new(none ? DBUS_MESSAGE_TYPE_ERROR
                                             : DBUS_MESSAGE_TYPE_METHOD_RETURN);
    bool ok = msg && dbus_message_set_sender(msg, from.c_str());
    if (ok && none)
        ok = dbus_message_set_error_name(msg, DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (ok && !none && w.size() > 1) {
        const char *owner = w[1].c_str();
        ok = dbus_message_append_args(msg, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID);
    }
    if (!ok && msg)
        dbus_message_unref(msg);
    return ok ? msg : nullptr;
}

void step_owner_answer(Run &run, const std::vector<std::string> &w, const std::string &line)
{
    std::string from = w.size() > 2 ? w[2] : DBUS_SERVICE_DBUS;
    if ((w.size() > 1 && !utf8(w[1])) || !dbus_validate_bus_name(from.c_str(), nullptr))
        return;
    DBusMessage *msg = owner_answer(w, from);
    if (!msg)
        return;
    int got = nb_owner_answer(&run.match.owner, msg);
    dbus_message_unref(msg);
    // Only the bus answers, and only about a name whose owner is learned; an answer
    // without the owner leaves it unknown.
    bool taken = ref_follows(run.ref) && from == DBUS_SERVICE_DBUS;
    if (taken)
        run.owner = w.size() > 1 ? ref_owner(text_of(w[1])) : "";
    if ((got == 0) != (taken && w.size() > 1))
        finding("answer taken differs", line + " -> library " + std::to_string(got));
    check_owner(run, line);
}

void step(Run &run, const std::string &line)
{
    std::vector<std::string> w = words_of(line);
    if (w.empty())
        return;
    if (w[0] == "m") {
        step_message(run, w, line);
    } else if (w[0] == "o") {
        step_owner_change(run, w, line);
    } else if (w[0] == "s") {
        step_owner_answer(run, w, line);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::istringstream lines(input);
    std::string rule;
    std::getline(lines, rule);
    // A C string ends at its first NUL, as the rule does for the library.
    rule = rule.substr(0, rule.find('\0'));

    static Run run; // large; reset for every input
    run.ref = ref_parse(rule);
    run.owner.clear();
    bool valid = nb_match_init(&run.match, rule.c_str()) == 0;
    if (valid != run.ref.valid)
        finding(valid ? "rule accepted" : "rule refused", rule);
    if (!valid)
        return 0;
    if ((nb_owner_follows(&run.match.owner) != 0) != ref_follows(run.ref))
        finding("owner following differs", rule);
    check_owner(run, rule);
    for (std::string line; std::getline(lines, line);)
        step(run, line);
    return 0;
}
