/*
 * Holds one private libdbus connection, over which it sends hand-built signals and replies and
 * puts questions to the bus daemon. connect() has to succeed first: until then the senders return
 * false and the queries return empty results. The queries go through call_bus, which blocks for
 * the answer, while the senders queue a message and flush it without waiting for any response.
 */
#include "bus_peer.h"

#include "dbus_args.h"

#include <cstdlib>

namespace vt {

BusPeer::~BusPeer()
{
    if (conn_) {
        // libdbus requires a private connection to be closed before its last reference is dropped.
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }
}

// Opened by address and registered by hand: dbus_bus_get_private would keep the first
// address it saw for the life of the process (each test has a bus of its own), and holds
// libdbus's process-wide bus lock while it waits for the bus.
bool BusPeer::connect()
{
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address)
        return false;
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address, &err);
    if (conn_ && !dbus_bus_register(conn_, &err)) {
        // conn_ goes back to null after the release, so the destructor does not close the
        // connection a second time and the other methods see it as unconnected.
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
        conn_ = nullptr;
    }
    dbus_error_free(&err);
    return conn_ != nullptr;
}

std::string BusPeer::unique_name() const
{
    const char *n = conn_ ? dbus_bus_get_unique_name(conn_) : nullptr;
    return n ? n : "";
}

bool BusPeer::signal(const std::string &iface, const std::string &member,
                     const std::vector<std::string> &args, const std::string &dest,
                     const std::string &path)
{
    if (!conn_)
        return false;
    DBusMessage *sig = dbus_message_new_signal(path.c_str(), iface.c_str(), member.c_str());
    if (!sig)
        return false;
    // Without a destination the bus broadcasts the signal to whoever has a matching rule.
    bool ok = dest.empty() || dbus_message_set_destination(sig, dest.c_str());
    DBusMessageIter it;
    dbus_message_iter_init_append(sig, &it);
    // After the first word that fails, the rest are skipped and the signal is not sent.
    for (const auto &a : args)
        ok = ok && append_word(&it, a);
    ok = ok && dbus_connection_send(conn_, sig, nullptr);
    // Sending only queues the message; the flush blocks until it is written out. A true result
    // therefore does not mean that a receiver has handled it.
    dbus_connection_flush(conn_);
    dbus_message_unref(sig);
    return ok;
}

bool BusPeer::reply(const std::string &dest, dbus_uint32_t serial, const std::string &error)
{
    if (!conn_)
        return false;
    DBusMessage *msg = dbus_message_new(error.empty() ? DBUS_MESSAGE_TYPE_METHOD_RETURN
                                                      : DBUS_MESSAGE_TYPE_ERROR);
    if (!msg)
        return false;
    bool ok = dbus_message_set_reply_serial(msg, serial) &&
              dbus_message_set_destination(msg, dest.c_str()) &&
              (error.empty() || dbus_message_set_error_name(msg, error.c_str()));
    dbus_message_set_no_reply(msg, TRUE);
    ok = ok && dbus_connection_send(conn_, msg, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(msg);
    return ok;
}

// Needs a non-null conn_, which the callers check. Waits up to 5 seconds; an error reply, a
// timeout or a failed allocation all give nullptr. The caller must unref the returned message.
DBusMessage *BusPeer::call_bus(const char *method, const char *arg)
{
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, method);
    if (!call)
        return nullptr;
    if (arg && !dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, call, 5000, &err);
    dbus_error_free(&err);
    dbus_message_unref(call);
    return reply;
}

std::string BusPeer::owner_of(const std::string &name)
{
    DBusMessage *r = conn_ ? call_bus("GetNameOwner", name.c_str()) : nullptr;
    const char *owner = nullptr;
    std::string out;
    // owner points into the reply, so it is copied before the unref. A name without an owner
    // brings an error reply, hence a null r and an empty result.
    if (r && dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        out = owner;
    if (r)
        dbus_message_unref(r);
    return out;
}

std::vector<std::string> BusPeer::names_of(pid_t pid)
{
    std::vector<std::string> out;
    DBusMessage *list = conn_ ? call_bus("ListNames", nullptr) : nullptr;
    if (!list)
        return out;
    char **names = nullptr;
    int n = 0;
    if (dbus_message_get_args(list, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &n,
                              DBUS_TYPE_INVALID)) {
        for (int i = 0; i < n; ++i) {
            // Only unique names start with ':'. Skipping well-known names keeps a connection that
            // owns some from being listed more than once.
            if (names[i][0] != ':')
                continue;
            DBusMessage *r = call_bus("GetConnectionUnixProcessID", names[i]);
            dbus_uint32_t p = 0;
            // A connection may leave the bus after ListNames; its query then gives a null reply
            // and the name is passed over.
            if (r && dbus_message_get_args(r, nullptr, DBUS_TYPE_UINT32, &p, DBUS_TYPE_INVALID) &&
                (pid_t)p == pid)
                out.push_back(names[i]);
            if (r)
                dbus_message_unref(r);
        }
        dbus_free_string_array(names);
    }
    dbus_message_unref(list);
    return out;
}

} // namespace vt
