#include "service_notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "unique_fd.h"

namespace {

// One notification at most; the status line takes what is left after "STATUS=".
constexpr size_t notify_size = 160;
constexpr size_t status_text_size = notify_size - (sizeof "STATUS=" - 1);

// One datagram to the manager, never waiting: sent on a socket of its own with
// MSG_DONTWAIT, so that a manager that does not read (its queue full) loses the message
// instead of holding the caller, who may hold the status's lock. The credentials are vesk's own,
// which the manager checks against the unit's main process.
void notify(const char *state)
{
    sockaddr_un addr;
    socklen_t addr_len = 0;
    if (!notify_address(std::getenv("NOTIFY_SOCKET"), &addr, &addr_len))
        return;
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return;
    iovec iov{const_cast<char *>(state), std::strlen(state)};
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(ucred))];
    } control;
    std::memset(&control, 0, sizeof control);
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = addr_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred cred{getpid(), getuid(), getgid()};
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
    // A failure (no such socket, a full queue) changes nothing for vesk: the next change
    // sends the whole line again.
    (void)sendmsg(fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The whole status line `text` (shorter than status_text_size), as STATUS=; called under
// the status's lock.
void notify_status_text(const char *text)
{
    char line[notify_size];
    std::snprintf(line, sizeof line, "STATUS=%s", text);
    notify(line);
}

} // namespace

bool notify_address(const char *where, sockaddr_un *addr, socklen_t *len)
{
    if (!where || (where[0] != '/' && where[0] != '@'))
        return false;
    // Read no further than sun_path could hold, however long the value.
    size_t n = strnlen(where, sizeof addr->sun_path);
    if (n < 2 || n >= sizeof addr->sun_path)
        return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, where, n);
    if (where[0] == '@') {
        // Abstract: a NUL, then the name; the length counts exactly those bytes.
        addr->sun_path[0] = '\0';
        *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
    } else {
        *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
    }
    return true;
}

void status_line(const char *const parts[status_part_count], char *buf, unsigned long size)
{
    if (size == 0)
        return;
    buf[0] = '\0';
    size_t used = 0;
    for (unsigned i = 0; i < status_part_count; ++i) {
        if (!parts[i] || !*parts[i])
            continue;
        const char *sep = used ? ", " : "";
        size_t need = std::strlen(sep) + std::strlen(parts[i]);
        // A part that does not fit is left out whole, never cut into a misleading word.
        if (used + need >= size)
            return;
        std::snprintf(buf + used, size - used, "%s%s", sep, parts[i]);
        used += need;
    }
}

void ServiceStatus::ready()
{
    std::lock_guard<std::mutex> lock(mu_);
    // A shutdown that began during start-up has told the manager already.
    if (ready_ || stopping_)
        return;
    ready_ = true;
    notify("READY=1");
}

void ServiceStatus::set(StatusPart part, const char *state)
{
    if (part >= status_part_count)
        return;
    char line[status_text_size];
    // Sent under the lock, so that two parts changing at once reach the manager in order;
    // the send never waits, so the lock is never held for long.
    std::lock_guard<std::mutex> lock(mu_);
    const char *before = parts_[part];
    if (before == state || (before && state && std::strcmp(before, state) == 0))
        return;
    parts_[part] = state;
    // The shutdown's line stays the last: a link that drops under it is no news.
    if (stopping_)
        return;
    status_line(parts_, line, sizeof line);
    notify_status_text(line);
}

void ServiceStatus::stopping()
{
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    notify("STOPPING=1");
    notify_status_text(status_stopping);
}

void ServiceStatus::stopped(bool powered_down)
{
    std::lock_guard<std::mutex> lock(mu_);
    notify_status_text(powered_down ? status_stopped_powered_down
                                    : status_stopped_powerdown_failed);
}
