#ifndef VESK_PC_SESSION_H
#define VESK_PC_SESSION_H

#include <stddef.h>

#include "service_notify.h"
#include "unique_fd.h"

/* The PC's session across a restart within one boot: the last power command a PC sent is
 * kept in the file "pc-session" of the service's runtime directory ($RUNTIME_DIRECTORY,
 * which the manager keeps across a restart and removes at a stop; /run is gone at a
 * reboot). A vesk that starts and finds StartGPSLocation kept powers the receiver up
 * once. */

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

/* The session, kept for the PC command server's thread, which alone uses it (so it needs no
 * lock); what a resume did shows in the status's STATUS_SESSION part. */
class PcSession {
public:
    explicit PcSession(ServiceStatus &status) : status_(status) {}
    PcSession(const PcSession &) = delete;
    PcSession &operator=(const PcSession &) = delete;

    /* At the server's start: opens the runtime directory (when $RUNTIME_DIRECTORY names a
     * usable one) and reads what is kept; then, if a session is to be resumed, powers the
     * receiver up once through `power_up` (true when it worked). Without
     * $RUNTIME_DIRECTORY (vesk run by hand) nothing is kept. */
    void resume(bool (*power_up)());

    /* A PC sent the power command `sent`: it is kept, written only when it changes what
     * is. */
    void note(KeptPower sent);

private:
    ServiceStatus &status_;
    UniqueFd dir_; // the runtime directory, open from the resume on
    KeptPower kept_ = KEPT_NOTHING;
    bool write_failing_ = false; // a failed write is logged once per streak
};

#endif
