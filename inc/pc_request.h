#ifndef VESK_PC_REQUEST_H
#define VESK_PC_REQUEST_H

#include "pc_port.h"
#include "run_flag.h"

/* The PC command port: its server (port_server.cpp) and what a request means
 * (pc_request.cpp). */

class PCRequest {
public:
    static void *pc_request_handler(void *arg);
};

/* The wait before the next bind of port 7878 after a wait of `wait_s` seconds: doubled, at
 * most 30 s. The first wait is 1 s. */
int bind_next_wait_s(int wait_s);

/* For the shutdown, once `loop` is cleared: waits (at most 10 s, an adapter call's bound)
 * until the PC command server has answered the request it is serving, or ended the
 * resume of a kept session. It takes no further request, so the ones still queued wait
 * for the next vesk on a socket handed over, and a powerup it made comes before the
 * shutdown's powerdown. */
void finish_pc_requests();

/* Answers the NUL-terminated request in reqbuf (at most request_buf_size - 1 bytes) into
 * resbuf, response_buf_size bytes that it zero-fills first. */
void process_pc_request(char *reqbuf, char *resbuf);

#endif
