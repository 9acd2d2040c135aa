#ifndef VESK_PC_REQUEST_H
#define VESK_PC_REQUEST_H

#include <atomic>
#include <cstddef>

/* A PC's request is read into this many bytes, one kept for the terminator; the response
 * is always exactly this many bytes, zero-filled after its text. */
constexpr size_t request_buf_size = 128;
constexpr size_t response_buf_size = 256;

/* Run flag: true from start-up until the shutdown sequence clears it, once. */
extern std::atomic<bool> loop;

class PCRequest {
public:
    static void *pc_request_handler(void *arg);
};

/* The wait before the next bind of port 7878 after a wait of `wait_s` seconds: doubled, at
 * most 30 s. The first wait is 1 s. */
int bind_next_wait_s(int wait_s);

/* Answers the NUL-terminated request in reqbuf (at most request_buf_size - 1 bytes) into
 * resbuf, response_buf_size bytes that it zero-fills first. */
void process_pc_request(char *reqbuf, char *resbuf);

#endif
