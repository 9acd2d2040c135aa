#include "pc_request.h"

#include <string.h>
#include <syslog.h>

#include <cstring>

#include "SocketHandler.h"
#include "daemon.h"
#include "gps_init.h"
#include "limited_line.h"
#include "log_escape.h"

// What a PC's request means: a power command through the adapter, or anything else
// relayed to the LCS server. The port's server (port_server.cpp) owns the sockets.

namespace {

// Writes `text` and its NUL at the start of the zero-filled response.
void put_reply(char *resbuf, const char *text)
{
    memcpy(resbuf, text, strlen(text) + 1);
}

void power_command(const char *method, const char *ok, const char *error, char *resbuf)
{
    // Kept before the call: a crash during it leaves the PC's intent for the next start.
    vesk().session.note(std::strcmp(method, "powerup") == 0 ? KEPT_START : KEPT_END);
    put_reply(resbuf, gnss_adapter_call(method) == 0 ? ok : error);
}

void relay_command(char *reqbuf, char *resbuf)
{
    gpsd_send_cmd(reqbuf, resbuf);
    // The relay leaves at most 254 bytes, so the newline and the NUL fit in 256.
    size_t n = strnlen(resbuf, response_buf_size - 2);
    resbuf[n] = '\n';
    resbuf[n + 1] = '\0';
}

} // namespace

void process_pc_request(char *reqbuf, char *resbuf)
{
    memset(resbuf, 0, response_buf_size);
    // The request is at most 127 bytes, so its escaped form fits whole.
    char shown_buf[log_escape_size(request_buf_size - 1)];
    static LimitedLine request_line{pc_line_interval_ms, pc_line_burst};
    request_line.log(LOG_DEBUG, "receive cmd: %s",
                     log_escape(reqbuf, shown_buf, sizeof(shown_buf)));
    // The first keyword found decides, so a request naming both powers up.
    if (strcasestr(reqbuf, "StartGPSLocation"))
        power_command("powerup", "cmd:StartGPSLocation,status:ok\n",
                      "cmd:StartGPSLocation,status:error\n", resbuf);
    else if (strcasestr(reqbuf, "EndGPSLocation"))
        power_command("powerdown", "cmd:EndGPSLocation,status:ok\n",
                      "cmd:EndGPSLocation,status:error\n", resbuf);
    else
        relay_command(reqbuf, resbuf);
    static LimitedLine response_line{pc_line_interval_ms, pc_line_burst};
    response_line.log(LOG_DEBUG, "rsp_msg: %s", resbuf);
}
