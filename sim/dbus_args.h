// "i:7", "u:7" and "s:text" as D-Bus arguments: the words the simulated adapter and the
// tests' bus peer take on their command lines.
#pragma once

#include <dbus/dbus.h>

#include <cstdlib>
#include <string>

// Appends one word as an argument; false when the word is not one of the three forms.
inline bool append_word(DBusMessageIter *it, const std::string &word)
{
    if (word.size() < 2 || word[1] != ':')
        return false;
    std::string v = word.substr(2);
    if (word[0] == 'i') {
        dbus_int32_t n = (dbus_int32_t)std::strtol(v.c_str(), nullptr, 10);
        return dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &n);
    }
    if (word[0] == 'u') {
        dbus_uint32_t n = (dbus_uint32_t)std::strtoul(v.c_str(), nullptr, 10);
        return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &n);
    }
    if (word[0] == 's') {
        const char *s = v.c_str();
        return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &s);
    }
    return false;
}
