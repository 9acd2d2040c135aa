/* Uses libnembra where no bus answers: a receive loop on a rule that is none returns -1 at
 * once, and a call returns -1. */
#include <nembra.h>
#include <stdio.h>
#include <string.h>

static int ignore(DBusMessage *msg)
{
    (void)msg;
    return 0;
}

int main(int argc, char **argv)
{
    const char usage[] = "usage: consumer  (a receive loop on a rule that is none and one powerup "
                         "call through libnembra; exit 0 when both return -1, as they must "
                         "where no bus answers)";
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s\n", usage);
        return 0;
    }
    if (argc > 1) {
        fprintf(stderr, "consumer: %s %s\n%s\n",
                argv[1][0] == '-' ? "unknown option" : "no arguments taken:", argv[1], usage);
        return 2;
    }
    struct nb_receive_options options = NB_RECEIVE_OPTIONS_INIT;
    options.wait_ms = 500;
    if (nb_receive(DBUS_BUS_SYSTEM, "type=signal", ignore, &options) != -1) {
        fprintf(stderr, "nb_receive took a rule that is none\n");
        return 1;
    }
    int r = nb_querymethod_sync(DBUS_BUS_SYSTEM, "com.zelvori.gnssadapter", "/",
                                "com.zelvori.GnssAdapter", "powerup", NULL, NULL, NULL, 0);
    printf("nb_querymethod_sync: %d\n", r);
    return r == -1 ? 0 : 1;
}
