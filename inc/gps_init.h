#ifndef VESK_GPS_INIT_H
#define VESK_GPS_INIT_H

#include <dbus/dbus.h>

class GpsInit {
public:
    static void *status_signal_receiver(void *arg);
};

void gnss_status_receiver();
int signal_status_cb(DBusMessage *msg);
/* Logs a signal of the adapter's interface that some other peer sent; returns -1. */
int signal_reject_cb(DBusMessage *msg);

/* How a failed call is logged: at most about once a second, or always (the shutdown's
 * own call, which must never go unseen). */
enum class CallLog { limited, always };

/* Calls an argument-less method of the GNSS adapter service: 0 on a normal reply. A failed
 * call's D-Bus error is logged as `log` says. */
int gnss_adapter_call(const char *method, CallLog log = CallLog::limited);

#endif
