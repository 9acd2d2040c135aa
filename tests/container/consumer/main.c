/* Calls the adapter through libnembra where no bus answers: the call must return -1. */
#include <nembra.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    const char usage[] = "usage: consumer  (one powerup call through libnembra; exit 0 when "
                         "it returns -1, as it must where no bus answers)";
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s\n", usage);
        return 0;
    }
    if (argc > 1) {
        fprintf(stderr, "consumer: %s %s\n%s\n",
                argv[1][0] == '-' ? "unknown option" : "no arguments taken:", argv[1], usage);
        return 2;
    }
    int r = nb_querymethod_sync(DBUS_BUS_SYSTEM, "com.zelvori.gnssadapter", "/",
                                "com.zelvori.GnssAdapter", "powerup", NULL, NULL, NULL, 0);
    printf("nb_querymethod_sync: %d\n", r);
    return r == -1 ? 0 : 1;
}
