/* vesk-floor-bus: the least a power command costs on the bus, as the floor for vesk's
 * "StartGPSLocation": one blocking "powerup" call to the GNSS adapter on a system bus
 * connection that was opened once, before any timing.
 *
 * Prints "ready NAME" (its unique bus name) once connected. Each stdin line "N" makes N
 * calls, one after another, and prints one line per call: "ns T" with the call's time in
 * nanoseconds (CLOCK_MONOTONIC, around dbus_connection_send_with_reply_and_block alone),
 * or "error NAME" when it got no normal reply. */
#include <dbus/dbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void call_once(DBusConnection *conn)
{
    DBusMessage *call = dbus_message_new_method_call(
        "com.zelvori.gnssadapter", "/", "com.zelvori.GnssAdapter", "powerup");
    if (!call) {
        puts("error no-memory");
        return;
    }
    DBusError err;
    dbus_error_init(&err);
    long long t0 = now_ns();
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, 10000, &err);
    long long t1 = now_ns();
    dbus_message_unref(call);
    if (reply) {
        printf("ns %lld\n", t1 - t0);
        dbus_message_unref(reply);
    } else {
        printf("error %s\n", err.name ? err.name : "unknown");
    }
    dbus_error_free(&err);
}

int main(void)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!conn) {
        fprintf(stderr, "vesk-floor-bus: %s\n", err.message ? err.message : "no bus");
        dbus_error_free(&err);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    printf("ready %s\n", dbus_bus_get_unique_name(conn));
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        for (long n = strtol(line, NULL, 10); n > 0; --n)
            call_once(conn);
        fflush(stdout);
    }
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return 0;
}
