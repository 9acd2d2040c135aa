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

#endif
