/* Calls the adapter through libnembra where no bus answers: the call must return -1. */
#include <nembra.h>
#include <stdio.h>

int main(void)
{
    int r = nb_querymethod_sync(DBUS_BUS_SYSTEM, "com.zelvori.gnssadapter", "/",
                                "com.zelvori.GnssAdapter", "powerup", NULL, NULL, NULL, 0);
    printf("nb_querymethod_sync: %d\n", r);
    return r == -1 ? 0 : 1;
}
