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

/* Calls an argument-less method of the GNSS adapter service: 0 on a normal reply. A failed
 * call's D-Bus error is logged, at most about once a second. */
int gnss_adapter_call(const char *method);

/* Lets one report through per interval and counts the ones held back in between, so a
 * storm of failures costs one log line a second. The caller gives the time and locks. */
class ReportThrottle {
public:
    explicit ReportThrottle(long long interval_ms = 1000) : interval_ms_(interval_ms) {}
    // True when a report is due at `now_ms`; `suppressed` then holds the number of reports
    // held back since the last one let through.
    bool admit(long long now_ms, unsigned *suppressed);

private:
    long long interval_ms_;
    long long last_ms_ = 0;
    bool reported_ = false;
    unsigned held_ = 0;
};

#endif
