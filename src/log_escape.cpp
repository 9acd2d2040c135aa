/*
 * Copies text into the caller's buffer with control bytes and backslashes written as \xNN, cutting
 * it short when the buffer is full.
 */
#include "log_escape.h"

namespace {

bool needs_escape(unsigned char c)
{
    // Escaping the backslash keeps a literal \x0a distinct from an escaped newline.
    return c < 0x20 || c == 0x7f || c == '\\';
}

} // namespace

// out_size must be at least 1, since the terminator is always written.
const char *log_escape(const char *text, char *out, size_t out_size)
{
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        size_t width = needs_escape(*p) ? 4 : 1;
        // Keep one byte for the terminator.
        if (out_size - at <= width)
            break;
        if (width == 1) {
            out[at++] = (char)*p;
            continue;
        }
        out[at++] = '\\';
        out[at++] = 'x';
        out[at++] = hex[*p >> 4];
        out[at++] = hex[*p & 0xf];
    }
    out[at] = '\0';
    return out;
}
