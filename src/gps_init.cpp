#include "gps_init.h"

#include <pthread.h>
#include <syslog.h>

#include <nembra.h>

#include "daemon.h"
#include "limited_line.h"

static const char adapter_dest[] = "com.zelvori.gnssadapter";
static const char adapter_path[] = "/";
static const char adapter_iface[] = "com.zelvori.GnssAdapter";
// The sender key keeps other peers' broadcasts away at the bus, and nembra holds every
// message, unicast ones too, to the name's current owner.
static const char match_rule[] =
    "type='signal',sender='com.zelvori.gnssadapter',interface='com.zelvori.GnssAdapter'";

namespace {

// Called right after the failed call, on its thread: nembra keeps the error per thread.
// At most a line a second; one always written still takes its token, so the next limited
// one follows it by a second at least.
void report_call_failure(const char *method, CallLog log)
{
    static LimitedLine failure_line{1000, 1};
    failure_line.log(log == CallLog::always ? LineLimit::WAIVED : LineLimit::APPLIED, LOG_ERR,
                     "report_call_failure, %s: %s, %s", method, nb_last_error_name(),
                     nb_last_error_message());
}

int checked(const char *method, int ret, CallLog log = CallLog::limited)
{
    if (ret != 0)
        report_call_failure(method, log);
    return ret;
}

} // namespace

int gnss_adapter_call(const char *method, CallLog log)
{
    return checked(method,
                   nb_querymethod_sync(DBUS_BUS_SYSTEM, adapter_dest, adapter_path, adapter_iface,
                                       method, nullptr, nullptr, nullptr, 0),
                   log);
}

int signal_status_cb(DBusMessage *msg)
{
    syslog(LOG_USER | LOG_DEBUG, "%s, Enter", __func__);
    if (!msg)
        return -1;

    int ret = -1;
    /* nembra reads one value per type code up to the DBUS_TYPE_INVALID end mark. */
    const int type_array[] = {DBUS_TYPE_INT32, DBUS_TYPE_INT32, DBUS_TYPE_INVALID};
    DBusMessageIter iter;
    dbus_message_iter_init(msg, &iter);

    if (dbus_message_is_signal(msg, adapter_iface, "ni_notification")) {
        syslog(LOG_USER | LOG_DEBUG, "%s, try to get notification id", __func__);
        if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INT32) {
            syslog(LOG_USER | LOG_ERR, "%s, can not get type by error msg type", __func__);
        } else {
            dbus_int32_t notification_id = 0;
            dbus_message_iter_get_basic(&iter, &notification_id);
            syslog(LOG_USER | LOG_DEBUG, "%s, get notification id = %d", __func__,
                   (int)notification_id);
            ret = checked("ni_response",
                          nb_querymethod_sync(DBUS_BUS_SYSTEM, adapter_dest, adapter_path,
                                              adapter_iface, "ni_response", nullptr, nullptr,
                                              type_array, (int)notification_id, 1));
        }
    }

    syslog(LOG_USER | LOG_DEBUG, "%s, send notification res = %d", __func__, ret);
    return ret;
}

int signal_reject_cb(DBusMessage *msg)
{
    const char *sender = dbus_message_get_sender(msg);
    const char *member = dbus_message_get_member(msg);
    // Any peer can send these as fast as it likes: one line a second at most.
    static LimitedLine reject_line{1000, 1};
    reject_line.log(LOG_ERR, "signal_reject_cb, reject %s from %s, not the owner of %s",
                    member ? member : "(none)", sender ? sender : "(none)", adapter_dest);
    return -1;
}

// What `systemctl status` shows of the bus; nembra tells only changes, on this thread.
static void bus_link_state(int linked)
{
    vesk().status.set(STATUS_BUS, linked ? status_bus_linked : status_bus_lost);
}

void *GpsInit::status_signal_receiver(void *)
{
    syslog(LOG_USER | LOG_DEBUG, "%s, register gnss status receiver", "status_signal_receiver");
    // wait_ms stays 0: the thread sleeps until the bus has something for it, never waking
    // for nothing.
    nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
    options.rejected = signal_reject_cb;
    options.link_state = bus_link_state;
    nb_receive(DBUS_BUS_SYSTEM, match_rule, signal_status_cb, &options);
    return nullptr;
}

void gnss_status_receiver()
{
    pthread_t dbus_thread;
    int err = pthread_create(&dbus_thread, nullptr, GpsInit::status_signal_receiver, nullptr);
    syslog(LOG_USER | LOG_DEBUG, "dbus_thread established.");
    if (err == 0)
        pthread_detach(dbus_thread);
}
