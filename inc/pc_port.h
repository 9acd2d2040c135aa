#ifndef VESK_PC_PORT_H
#define VESK_PC_PORT_H

#include <cstddef>

/* The PC command port as its server, the relay behind it and the check of a socket
 * handed over all see it. */

/* Its number, on every IPv4 address. */
constexpr unsigned short pc_port = 7878;

/* A PC's request is read into this many bytes, one kept for the terminator; the response
 * is always exactly this many bytes, zero-filled after its text. */
constexpr size_t request_buf_size = 128;
constexpr size_t response_buf_size = 256;

/* The limit of each line that every connection logs (LimitedLine): a burst of 200, then
 * 100 a second. A connection flood so costs a bounded share of the log, while 200 lines
 * of a kind at once cover any ordinary run of requests. */
constexpr long pc_line_interval_ms = 10;
constexpr long pc_line_burst = 200;

#endif
