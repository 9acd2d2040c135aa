#ifndef VESK_PC_REQUEST_H
#define VESK_PC_REQUEST_H

#include <atomic>

/* Run flag: true from start-up until the shutdown sequence clears it, once. */
extern std::atomic<bool> loop;

class PCRequest {
public:
    static void *pc_request_handler(void *arg);
};

void process_pc_request(char *reqbuf, char *resbuf);

#endif
