#include "pc_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "log_escape.h"
#include "service_notify.h"
#include "unique_fd.h"

const char *kept_power_text(KeptPower kept)
{
    switch (kept) {
    case KEPT_START:
        return "StartGPSLocation\n";
    case KEPT_END:
        return "EndGPSLocation\n";
    case KEPT_NOTHING:
        break;
    }
    return "";
}

KeptPower kept_power_from(const char *bytes, size_t n)
{
    for (KeptPower kept : {KEPT_START, KEPT_END}) {
        const char *text = kept_power_text(kept);
        if (n == std::strlen(text) && std::memcmp(bytes, text, n) == 0)
            return kept;
    }
    return KEPT_NOTHING;
}

bool keep_needs_write(KeptPower kept, KeptPower sent)
{
    return sent != KEPT_NOTHING && sent != kept;
}

bool resume_powers_up(KeptPower kept)
{
    return kept == KEPT_START;
}

namespace {

// Fixed names in the directory opened once: nothing from outside becomes part of a path.
const char kept_file[] = "pc-session";
const char kept_temp[] = ".pc-session.new";
const char session_name[] = "pc_session";
// More than either text: a longer file is not one vesk wrote.
constexpr size_t kept_read_max = 32;

// Why the directory named by $RUNTIME_DIRECTORY is not used, or null when it is. It is
// the manager's, made for the user vesk (mode 0700); another user's directory, or one
// that others can write, could hold a session nobody sent.
const char *unusable_dir(const char *path, UniqueFd &dir)
{
    // One absolute path: several RuntimeDirectory= entries come joined with ':'.
    if (path[0] != '/' || std::strchr(path, ':'))
        return "not one absolute path";
    dir.reset(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir.valid() || fstat(dir.get(), &st) != 0)
        return strerror(errno);
    if (st.st_uid != geteuid())
        return "not vesk's own";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "writable by others";
    return nullptr;
}

UniqueFd open_runtime_dir()
{
    const char *path = std::getenv("RUNTIME_DIRECTORY");
    UniqueFd dir;
    if (!path)
        return dir;
    if (const char *why = unusable_dir(path, dir)) {
        char shown_buf[log_escape_size(128)];
        syslog(LOG_USER | LOG_WARNING, "%s, runtime directory %s not used (%s): the PC's session is not kept",
               session_name, log_escape(path, shown_buf, sizeof(shown_buf)), why);
        dir.reset();
    }
    return dir;
}

// What the file keeps; an absent file keeps nothing, and so, with a line, does one whose
// content is not exactly what vesk writes.
KeptPower read_kept(int dir)
{
    UniqueFd fd(openat(dir, kept_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT)
        return KEPT_NOTHING;
    char bytes[kept_read_max];
    struct stat st;
    ssize_t n = -1;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
        n = read(fd.get(), bytes, sizeof(bytes));
    KeptPower kept = n > 0 ? kept_power_from(bytes, (size_t)n) : KEPT_NOTHING;
    if (kept == KEPT_NOTHING)
        syslog(LOG_USER | LOG_WARNING, "%s, %s in the runtime directory not understood, nothing resumed",
               session_name, kept_file);
    return kept;
}

// A temporary file renamed over the kept one: a crash at any moment leaves the old
// command or the new one, never a part.
bool write_kept(int dir, KeptPower kept)
{
    unlinkat(dir, kept_temp, 0);
    UniqueFd fd(openat(dir, kept_temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    const char *text = kept_power_text(kept);
    size_t len = std::strlen(text);
    if (write(fd.get(), text, len) != (ssize_t)len || fd.reset() != 0) {
        int saved = errno;
        unlinkat(dir, kept_temp, 0);
        errno = saved;
        return false;
    }
    return renameat(dir, kept_temp, dir, kept_file) == 0;
}

} // namespace

void PcSession::resume(bool (*power_up)())
{
    dir_ = open_runtime_dir();
    if (!dir_.valid())
        return;
    kept_ = read_kept(dir_.get());
    if (!resume_powers_up(kept_))
        return;
    if (power_up()) {
        syslog(LOG_USER | LOG_INFO, "%s, StartGPSLocation kept, receiver powered up", session_name);
        status_.set(STATUS_SESSION, status_session_resumed);
    } else {
        syslog(LOG_USER | LOG_ERR, "%s, StartGPSLocation kept, powerup failed", session_name);
        status_.set(STATUS_SESSION, status_session_resume_failed);
    }
}

void PcSession::note(KeptPower sent)
{
    // The PC has taken its session over: what this start resumed is history.
    status_.set(STATUS_SESSION, nullptr);
    if (!dir_.valid() || !keep_needs_write(kept_, sent))
        return;
    if (write_kept(dir_.get(), sent)) {
        kept_ = sent;
        write_failing_ = false;
        return;
    }
    if (!write_failing_)
        syslog(LOG_USER | LOG_ERR, "%s, cannot keep %s, %d, %s", session_name,
               sent == KEPT_START ? "StartGPSLocation" : "EndGPSLocation", errno, strerror(errno));
    write_failing_ = true;
}
