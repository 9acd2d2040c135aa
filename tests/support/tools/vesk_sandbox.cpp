// vesk-sandbox CMD [ARG...]: runs CMD in the same private namespaces as the system tests
// (loopback, /dev with devpts), so a demo disturbs nothing of the machine's own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sandbox.h"
#include "usage.h"

namespace {

const char usage[] = "usage: vesk-sandbox [--] CMD [ARG...]  (CMD in private network, mount, "
                     "PID and IPC namespaces, as a system test runs; needs root)";

} // namespace

int main(int argc, char **argv)
{
    if (sim::wants_help(argc, argv))
        return sim::print_help(usage);
    // Options end at the first word that is not one: the command's own go to it.
    int cmd = 1;
    if (cmd < argc && std::strcmp(argv[cmd], "--") == 0)
        ++cmd;
    else if (cmd < argc && argv[cmd][0] == '-')
        return sim::usage_error("vesk-sandbox", std::string("unknown option ") + argv[cmd], usage);
    if (cmd == argc)
        return sim::usage_error("vesk-sandbox", "no command", usage);
    vt::sandbox_enter(argc, argv);
    if (!vt::sandbox_skip_reason().empty()) {
        std::fprintf(stderr, "vesk-sandbox: %s\n", vt::sandbox_skip_reason().c_str());
        return 1;
    }
    execvp(argv[cmd], argv + cmd);
    std::fprintf(stderr, "vesk-sandbox: %s: %s\n", argv[cmd], std::strerror(errno));
    return 127;
}
