// Local socket addresses, apart from the sockets themselves so that the simulated peers,
// the tests and the bench build their addresses with the daemon's own code.
#include <cstddef>
#include <cstring>

#include "SocketHandler.h"

namespace {

constexpr size_t local_name_max = sizeof(sockaddr_un::sun_path) - 1;

} // namespace

int socket_make_sockaddr_un(const char *name, SocketNamespace namespaceId,
                            struct sockaddr_un *p_addr, socklen_t *alen)
{
    memset(p_addr, 0, sizeof(*p_addr));
    size_t n = strlen(name);
    switch (namespaceId) {
    case SOCKET_NAMESPACE_ABSTRACT:
        if (n > local_name_max)
            return -1;
        // The leading NUL marks the abstract namespace; the name carries no terminator.
        memcpy(p_addr->sun_path + 1, name, n);
        break;
    case SOCKET_NAMESPACE_FILESYSTEM:
        if (n > local_name_max)
            return -1;
        memcpy(p_addr->sun_path, name, n);
        break;
    default:
        return -1;
    }
    p_addr->sun_family = AF_UNIX;
    // Sized by hand: SUN_LEN stops at the abstract name's leading NUL.
    *alen = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
    return 0;
}
