#include "daemon.h"

Daemon &vesk()
{
    // Never destroyed: the process ends in exit() under threads that are still running
    // (the feed may be echoing, the PC command server serving, any thread logging), so
    // nothing they use may go before them. Made once, at the first call, from any thread.
    static Daemon *const made = new Daemon;
    return *made;
}
