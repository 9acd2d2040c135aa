#ifndef VESK_PC_SESSION_H
#define VESK_PC_SESSION_H

#include <stddef.h>

/* The PC's session across a restart within one boot: the last power command a PC sent is
 * kept in the file "pc-session" of the service's runtime directory ($RUNTIME_DIRECTORY,
 * which the manager keeps across a restart and removes at a stop; /run is gone at a
 * reboot). A vesk that starts and finds StartGPSLocation kept powers the receiver up
 * once. Used by the PC command server's thread alone. */

enum KeptPower : unsigned {
    KEPT_NOTHING, /* no power command kept (none yet, or the file unusable) */
    KEPT_START,   /* StartGPSLocation */
    KEPT_END,     /* EndGPSLocation */
};

/* The file's whole content for each kept command: exactly what is written. */
const char *kept_power_text(KeptPower kept);

/* Pure: what `n` bytes read from the file keep. Only the exact text vesk writes counts;
 * anything else keeps nothing. */
KeptPower kept_power_from(const char *bytes, size_t n);

/* Pure: whether a power command `sent` while `kept` is kept must be written. */
bool keep_needs_write(KeptPower kept, KeptPower sent);

/* Pure: whether a start that finds `kept` powers the receiver up. */
bool resume_powers_up(KeptPower kept);

/* At the server's start: opens the runtime directory (when $RUNTIME_DIRECTORY names a
 * usable one) and reads what is kept; then powers the receiver up once if a session is
 * to be resumed. Without $RUNTIME_DIRECTORY (vesk run by hand) nothing is kept. */
void session_resume();

/* A PC sent the power command `sent`: it is kept, written only when it changes what is. */
void session_note(KeptPower sent);

#endif
