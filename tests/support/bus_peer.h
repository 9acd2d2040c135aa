// A bus connection of the test's own: a peer that is not the adapter, for sending forged
// signals and for asking the bus who is connected.
#pragma once

#include <sys/types.h>

#include <dbus/dbus.h>

#include <string>
#include <vector>

namespace vt {

class BusPeer {
public:
    BusPeer() = default;
    BusPeer(const BusPeer &) = delete;
    BusPeer &operator=(const BusPeer &) = delete;
    ~BusPeer();

    // A private connection to the system bus at DBUS_SYSTEM_BUS_ADDRESS.
    bool connect();
    std::string unique_name() const;

    // Sends signal `member` of `iface` from `path`, to `dest` alone or, with an empty
    // `dest`, to everyone. Arguments are words as the adapter sim takes them: "i:7",
    // "u:7", "s:text".
    bool signal(const std::string &iface, const std::string &member,
                const std::vector<std::string> &args, const std::string &dest = "",
                const std::string &path = "/");

    // Sends `dest` a method return, or with `error` an error of that name, as if answering
    // its call number `serial`.
    bool reply(const std::string &dest, dbus_uint32_t serial, const std::string &error = "");

    // Unique name of the owner of `name`; empty while it has none.
    std::string owner_of(const std::string &name);
    // Unique names of the connections that process `pid` has on the bus.
    std::vector<std::string> names_of(pid_t pid);

private:
    DBusMessage *call_bus(const char *method, const char *arg);

    DBusConnection *conn_ = nullptr;
};

} // namespace vt
