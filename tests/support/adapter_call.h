// The adapter's bus name and interface as the library tests call them, and one call of a
// method with no arguments through libnembra.
#pragma once

#include <nembra.h>

namespace vt {

inline constexpr char kAdapterDest[] = "com.zelvori.gnssadapter";
inline constexpr char kAdapterIface[] = "com.zelvori.GnssAdapter";

// nb_querymethod_sync's result for `method` on the adapter of `bus`; `conn`, when given,
// receives the connection the call used.
inline int adapter_call(const char *method, DBusConnection **conn = nullptr,
                        DBusBusType bus = DBUS_BUS_SYSTEM)
{
    return nb_querymethod_sync(bus, kAdapterDest, "/", kAdapterIface, method, nullptr, conn,
                               nullptr, 0);
}

} // namespace vt
