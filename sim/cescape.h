// C-style escaping of raw bytes, so the simulated peers and the tests can show and type
// bytes such as "\r", "\n" and "\x00" on one text line.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim {

// Printable ASCII stays as it is (a backslash doubled); everything else is escaped.
inline std::string c_escape(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += (char)c;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}

// The reverse: \n \r \t \\ \0 and \xHH; any other escaped character stands for itself.
inline std::string c_unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 't') {
            out += '\t';
        } else if (c == '0') {
            out += '\0';
        } else if (c == 'x' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
                   std::isxdigit((unsigned char)text[i + 2])) {
            out += (char)std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A byte string as "N bytes: " and its runs, text C-escaped and NUL runs counted:
//   256 bytes: "cmd:StartGPSLocation,status:ok\n" + 225 NUL
inline std::string describe_bytes(const std::string &r)
{
    std::string out = std::to_string(r.size()) + " bytes: ";
    if (r.empty())
        return out + "\"\"";
    for (size_t i = 0, j; i < r.size(); i = j) {
        bool nul = r[i] == '\0';
        for (j = i; j < r.size() && (r[j] == '\0') == nul; ++j) {
        }
        if (i > 0)
            out += " + ";
        out += nul ? std::to_string(j - i) + " NUL" : "\"" + c_escape(r.substr(i, j - i)) + "\"";
    }
    return out;
}

} // namespace sim
