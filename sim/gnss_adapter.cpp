// Simulated GNSS adapter service: owns com.zelvori.gnssadapter on the system bus, answers
// powerup/powerdown/ni_response, prints every call on stdout and emits ni_notification
// signals on request (stdin) or on a timer.
//
// Options: --delay-ms N   reply N ms late
//          --error        reply with an error
//          --notify-every S [--notify-id N]   emit ni_notification(N, N+1, ...) every S s
// Stdin commands, one a line:
//          notify ID                       emit ni_notification(int32 ID)
//          emit MEMBER [i:N|u:N|s:TEXT]... emit any signal of the interface
//          send DEST ID                    ni_notification(ID) sent to DEST alone
//          delay MS | error on|off | quit
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "dbus_args.h"
#include "usage.h"

namespace {

const char usage[] = "usage: gnss-adapter-sim [--delay-ms N] [--error] [--notify-every S "
                      "[--notify-id N]]  (the GNSS adapter service, simulated, on the system bus)";

const char kName[] = "com.zelvori.gnssadapter";
const char kPath[] = "/";
const char kIface[] = "com.zelvori.GnssAdapter";

// The command line fills these in, and the delay and error commands on stdin change two of them
// while the service runs. A `notify_every_s` of 0 turns the timer off, and `notify_id` is used by
// the timer alone.
struct Options {
    int delay_ms = 0;
    bool error = false;
    int notify_every_s = 0;
    int notify_id = 1;
};

// Flushes after each line, because stdout is buffered in blocks when it is a pipe and a reader
// would otherwise see the lines late.
void say(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Each argument comes with a leading space, so the result can follow the member name directly; a
// call without arguments gives an empty string. Types other than the three handled here show as
// '?' and their type code, and containers are not entered.
std::string describe_args(DBusMessage *msg)
{
    std::string out;
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it))
        return out;
    do {
        int type = dbus_message_iter_get_arg_type(&it);
        if (type == DBUS_TYPE_INT32 || type == DBUS_TYPE_UINT32) {
            // Both integer types are 32 bits wide, so one variable can receive either. An unsigned
            // 4294967295 is read as -1, and the cast below turns it back for printing.
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&it, &v);
            out += " " + (type == DBUS_TYPE_INT32 ? std::to_string(v)
                                                   : std::to_string((dbus_uint32_t)v));
        } else if (type == DBUS_TYPE_STRING) {
            const char *s = nullptr;
            dbus_message_iter_get_basic(&it, &s);
            out += std::string(" '") + s + "'";
        } else {
            out += std::string(" ?") + (char)type;
        }
    } while (dbus_message_iter_next(&it));
    return out;
}

// Sends one signal whose arguments are the words left in the stream; a null `dest` broadcasts it.
// One bad word drops the whole signal, so nothing half built is sent.
void emit(DBusConnection *conn, const char *dest, const std::string &member,
          std::istringstream &words)
{
    DBusMessage *sig = dbus_message_new_signal(kPath, kIface, member.c_str());
    if (!sig)
        return;
    if (dest)
        dbus_message_set_destination(sig, dest);
    DBusMessageIter it;
    dbus_message_iter_init_append(sig, &it);
    std::string word, shown;
    // Words are split at white space, so a text argument cannot contain any: "s:a b" appends "a"
    // and then fails on "b".
    while (words >> word) {
        if (!append_word(&it, word)) {
            say("bad argument " + word);
            dbus_message_unref(sig);
            return;
        }
        shown += " " + word;
    }
    dbus_connection_send(conn, sig, nullptr);
    // Sending only queues the message; the flush writes it out before the line below reports it.
    dbus_connection_flush(conn);
    dbus_message_unref(sig);
    say("emitted " + member + shown);
}

// Goes through the same word form as a typed command: id 7 becomes "i:7" and is shown as "emitted
// ni_notification i:7".
void notify(DBusConnection *conn, const char *dest, int id)
{
    std::istringstream words("i:" + std::to_string(id));
    emit(conn, dest, "ni_notification", words);
}

// Runs one stdin line; false only for quit, which ends the program. An empty line does nothing.
bool handle_command(DBusConnection *conn, Options &opt, const std::string &line)
{
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "notify") {
        // Remains 0 when the number is missing, and a word that is not a number also gives 0, so
        // the signal is still sent.
        int id = 0;
        words >> id;
        notify(conn, nullptr, id);
    } else if (cmd == "emit") {
        std::string member;
        words >> member;
        emit(conn, nullptr, member, words);
    } else if (cmd == "send") {
        std::string dest;
        int id = 0;
        words >> dest >> id;
        notify(conn, dest.c_str(), id);
    } else if (cmd == "delay") {
        // Without a number the old delay stays; a word that is not a number sets it to 0.
        words >> opt.delay_ms;
        say("delay " + std::to_string(opt.delay_ms));
    } else if (cmd == "error") {
        std::string on;
        words >> on;
        opt.error = on == "on";
        say(std::string("error ") + (opt.error ? "on" : "off"));
    } else if (cmd == "quit") {
        return false;
    } else if (!cmd.empty()) {
        say("unknown command " + cmd);
    }
    return true;
}

void answer(DBusConnection *conn, const Options &opt, DBusMessage *call)
{
    const char *member = dbus_message_get_member(call);
    // A call that names no interface fails this test too and gets the unknown method error.
    bool known = dbus_message_has_interface(call, kIface) &&
                 (std::strcmp(member, "powerup") == 0 || std::strcmp(member, "powerdown") == 0 ||
                  std::strcmp(member, "ni_response") == 0);
    if (!known) {
        DBusMessage *err = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, member);
        dbus_connection_send(conn, err, nullptr);
        dbus_message_unref(err);
        return;
    }
    // Printed before the delay, so a watcher sees the call arrive even when its caller gives up
    // waiting for the reply.
    say(std::string("call ") + member + describe_args(call));
    // This sleeps in the only loop, so later calls, the timer and stdin wait as well. With a delay
    // of 500 ms, two calls arriving together are answered after about 500 and 1000 ms.
    if (opt.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(opt.delay_ms));
    DBusMessage *reply =
        opt.error ? dbus_message_new_error(call, "com.zelvori.GnssAdapter.Error.Failed",
                                           "simulated failure")
                  : dbus_message_new_method_return(call);
    dbus_connection_send(conn, reply, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(reply);
}

// The options into `opt`: an empty result, or what is wrong with them.
std::string parse_options(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--error") {
            opt.error = true;
            continue;
        }
        // All options that take a number share the code below; only the place for the result
        // differs.
        int *target = a == "--delay-ms" ? &opt.delay_ms
                      : a == "--notify-every" ? &opt.notify_every_s
                      : a == "--notify-id" ? &opt.notify_id
                                           : nullptr;
        if (!target)
            return "unknown option " + a;
        if (i + 1 == argc)
            return "option " + a + " needs a value";
        long n = 0;
        // The increment steps over the value, so the loop goes on with the next option.
        std::string why = sim::number_option(a, argv[++i], 0, INT32_MAX, n);
        if (!why.empty())
            return why;
        *target = (int)n;
    }
    return "";
}

DBusConnection *claim_name()
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SYSTEM, &err);
    if (!conn) {
        std::fprintf(stderr, "gnss-adapter-sim: no system bus: %s\n", err.message);
        dbus_error_free(&err);
        return nullptr;
    }
    // Without queueing, a name that is already owned makes the request end at once instead of
    // leaving this process in line for it. That outcome sets no error, hence the "taken" below.
    int r = dbus_bus_request_name(conn, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "gnss-adapter-sim: cannot own %s: %s\n", kName,
                     dbus_error_is_set(&err) ? err.message : "taken");
        dbus_error_free(&err);
        // dbus_bus_get returns a shared connection, which its users may unref but must not close.
        dbus_connection_unref(conn);
        return nullptr;
    }
    return conn;
}

} // namespace

int main(int argc, char **argv)
{
    if (sim::wants_help(argc, argv))
        return sim::print_help(usage);
    Options opt;
    std::string why = parse_options(argc, argv, opt);
    if (!why.empty())
        return sim::usage_error("gnss-adapter-sim", why, usage);
    DBusConnection *conn = claim_name();
    if (!conn)
        return 1;
    // Comes only after the name is owned, so whoever starts the service can wait for this line
    // before calling it.
    say(std::string("ready ") + dbus_bus_get_unique_name(conn));

    auto next_notify = std::chrono::steady_clock::now() + std::chrono::seconds(opt.notify_every_s);
    std::string pending;
    bool stdin_open = true;
    for (;;) {
        // Leaves at once when the bus goes: dbus_bus_get connections exit on disconnect.
        dbus_connection_read_write(conn, stdin_open ? 20 : 200);
        // One read can bring in several messages, so the queue is emptied on each pass. Messages
        // that are not method calls, such as the bus's NameAcquired signal, are dropped.
        while (DBusMessage *msg = dbus_connection_pop_message(conn)) {
            if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL)
                answer(conn, opt, msg);
            dbus_message_unref(msg);
        }
        if (opt.notify_every_s > 0 && std::chrono::steady_clock::now() >= next_notify) {
            notify(conn, nullptr, opt.notify_id++);
            // Advances from the planned time rather than from now, so the period does not drift.
            // After a long delay the overdue signals follow one per pass: with a period of 1 s, a
            // 3 s stall is made up in the next few passes.
            next_notify += std::chrono::seconds(opt.notify_every_s);
        }
        // Polls without waiting, since the pause of each pass is in dbus_connection_read_write;
        // its 20 ms limit bounds how long a typed command waits on an idle bus.
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        if (!stdin_open || poll(&pfd, 1, 0) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            // The end of stdin, or a read error, stops the commands but not the service, which
            // goes on answering calls with the longer wait.
            stdin_open = false;
            continue;
        }
        // A read can end in the middle of a line or hold several, so the bytes collect here and
        // only whole lines are run: "noti" stays until "fy 5" and its newline arrive.
        pending.append(buf, (size_t)n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!handle_command(conn, opt, line))
                return 0;
        }
    }
}
