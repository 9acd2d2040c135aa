#ifndef VESK_PORT_LOG_H
#define VESK_PORT_LOG_H

/* The PC port's lines that every connection logs, each limited on its own: up to a burst
 * of 200 pass unchanged, then 100 a second; the rest are held back and counted in a line
 * "N lines held back: FORMAT" at the held line's level, so that a connection flood costs
 * a bounded share of the log and the log still says what it cost. */
enum PortLine : unsigned {
    PORT_LINE_ACCEPT,           /* "vesk accept %d" */
    PORT_LINE_ACCEPT_ERROR,     /* "accept error!" */
    PORT_LINE_RECV_ERROR,       /* "recv error!" */
    PORT_LINE_RECEIVE_CMD,      /* "receive cmd: %s" */
    PORT_LINE_RSP_MSG,          /* "rsp_msg: %s" */
    PORT_LINE_CLOSE,            /* "close connection: %d" */
    PORT_LINE_LCS_CONNECTING,   /* "connect socket <%s>..." */
    PORT_LINE_LCS_RETRY,        /* "connect <%s> faild, try again..." */
    PORT_LINE_LCS_FAILED,       /* "connect <%s> faild" */
    PORT_LINE_LCS_CONNECTED,    /* "connect <%s> success" */
    PORT_LINE_LCS_SENDING,      /* "send <%s> to <%s>..." */
    PORT_LINE_LCS_SEND_FAILED,  /* "send cmd failed" */
    PORT_LINE_LCS_REPLY,        /* "send cmd success! resq = %s" */
    PORT_LINE_CLIENT_ENTER,     /* "enter function %s" of socket_local_client */
    PORT_LINE_CLIENT_FAILED,    /* "Failed to connect" */
    port_line_count
};

/* Whether one more `line` may be logged now; if lines were held back before it, their
 * count is logged first. */
bool port_line_admitted(PortLine line);

/* Logs the counts of held-back lines that are due now. Milliseconds until the next count
 * is due, or -1 when none is held, so that the caller's wait ends then and a flood's last
 * count comes shortly after the flood, not with the next connection. */
long port_lines_flush();

#endif
