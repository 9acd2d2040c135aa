#ifndef VESK_LOG_ESCAPE_H
#define VESK_LOG_ESCAPE_H

#include <stddef.h>

/* Room for `n` bytes of text once escaped, and the terminator: at most four bytes each. */
constexpr size_t log_escape_size(size_t n)
{
    return 4 * n + 1;
}

/* Writes `text` (up to its NUL) into `out` as log-safe text: every byte below 0x20, the
 * byte 0x7f and the backslash become \xHH (two lower-case hex digits); every other byte
 * is copied as it is. Received text in a log line can then neither end the line, forge
 * another one nor drive a terminal, and the escapes can be told from the text. The
 * result is always NUL-terminated; when `out` is too small it ends before the first byte
 * that does not fit whole. `out_size` must be at least 1. Returns `out`. */
const char *log_escape(const char *text, char *out, size_t out_size);

#endif
