#include "pc_request.h"

#include <cstring>

void *PCRequest::pc_request_handler(void *)
{
    return nullptr;
}

void process_pc_request(char *, char *resbuf)
{
    memset(resbuf, 0, 256);
}
