// vesk-sandbox CMD [ARG...]: runs CMD in the same private namespaces as the system tests
// (loopback, /dev with devpts), so a demo disturbs nothing of the machine's own.
#include <unistd.h>

#include <cstdio>

#include "sandbox.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vesk-sandbox CMD [ARG...]\n");
        return 2;
    }
    vt::sandbox_enter(argc, argv);
    if (!vt::sandbox_skip_reason().empty()) {
        std::fprintf(stderr, "vesk-sandbox: %s\n", vt::sandbox_skip_reason().c_str());
        return 1;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
