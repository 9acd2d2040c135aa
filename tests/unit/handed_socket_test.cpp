/*
 * Checks the verdict on a handed-over socket from a table of plain facts, so no real socket is
 * opened. Each row pairs a count and the first descriptor's facts with the verdict expected, and
 * one loop judges every row and checks whether its verdict has a text.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "handed_socket.h"

namespace {

// For descriptors that are sockets; the "not a socket" row relies on a default-constructed
// HandedSocketFacts instead.
HandedSocketFacts facts(int family, int type, int protocol, bool listening, unsigned port)
{
    HandedSocketFacts f;
    f.is_socket = true;
    f.family = family;
    f.type = type;
    f.protocol = protocol;
    f.listening = listening;
    f.port = port;
    return f;
}

TEST(HandedSocket, OnlyAListeningIpv4TcpSocketOnThePcPortIsServed)
{
    // The port is in host byte order: 7878 is 0x1EC6, so the row with 0xC61E has its bytes
    // swapped.
    const HandedSocketFacts fit = facts(AF_INET, SOCK_STREAM, IPPROTO_TCP, true, 7878);
    struct Case {
        const char *name;
        // Below zero it is an error, which must win even over fit facts.
        int count;
        HandedSocketFacts first;
        HandedVerdict verdict;
    };
    // Rows with several misfits pin the order of the checks: the UDP socket is not listening
    // either, yet must be HANDED_NOT_TCP.
    const Case cases[] = {
        {"nothing handed over", 0, HandedSocketFacts(), HANDED_NONE},
        // Nothing handed over says nothing of descriptor 3, whatever it is.
        {"nothing, descriptor 3 fit", 0, fit, HANDED_NONE},
        {"malformed variables", -22, fit, HANDED_UNREADABLE},
        {"the socket unit's", 1, fit, HANDED_SERVE},
        // The first is judged; the others are the caller's to close.
        {"two, the first fit", 2, fit, HANDED_SERVE},
        {"not a socket", 1, HandedSocketFacts(), HANDED_NOT_A_SOCKET},
        {"IPv6, ListenStream=7878", 1, facts(AF_INET6, SOCK_STREAM, IPPROTO_TCP, true, 7878),
         HANDED_NOT_IPV4},
        {"a local socket", 1, facts(AF_UNIX, SOCK_STREAM, 0, true, 0), HANDED_NOT_IPV4},
        {"UDP, ListenDatagram=", 1, facts(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false, 7878),
         HANDED_NOT_TCP},
        {"SCTP stream", 1, facts(AF_INET, SOCK_STREAM, IPPROTO_SCTP, true, 7878), HANDED_NOT_TCP},
        {"TCP, not listening", 1, facts(AF_INET, SOCK_STREAM, IPPROTO_TCP, false, 7878),
         HANDED_NOT_LISTENING},
        {"another port", 1, facts(AF_INET, SOCK_STREAM, IPPROTO_TCP, true, 7879),
         HANDED_OTHER_PORT},
        {"port in the wrong byte order", 1, facts(AF_INET, SOCK_STREAM, IPPROTO_TCP, true, 0xC61E),
         HANDED_OTHER_PORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandedVerdict v = judge_handed_socket(c.count, c.first);
        EXPECT_EQ(v, c.verdict);
        // Every rejection has a reason to log; the two others log none.
        bool logged = v != HANDED_NONE && v != HANDED_SERVE;
        // The text is indexed unchecked, so it must be an empty string, never null, for the two
        // unlogged verdicts.
        EXPECT_EQ(handed_verdict_text(v)[0] != '\0', logged);
    }
}

} // namespace
