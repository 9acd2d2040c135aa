#include "emulator.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef VT_EMULATOR
#define VT_EMULATOR ""
#endif

namespace vt {

namespace {

// The ELF machine of the program at `path`, or -1 when it is not an ELF file.
int elf_machine(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    Elf64_Ehdr h{};
    ssize_t n = read(fd, &h, sizeof h);
    close(fd);
    if (n < (ssize_t)sizeof h || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
        return -1;
    return h.e_machine;
}

} // namespace

std::vector<std::string> emulator()
{
    const char *env = std::getenv("VESK_EMULATOR");
    std::istringstream words(env ? env : VT_EMULATOR);
    std::vector<std::string> out;
    for (std::string w; words >> w;)
        out.push_back(w);
    return out;
}

std::vector<std::string> emulated(const std::vector<std::string> &argv,
                                  std::vector<std::string> *env)
{
    std::vector<std::string> emu = emulator();
    if (emu.empty() || argv.empty())
        return argv;
    // Under emulation /proc/self/exe names the emulated program, so its machine is the
    // one that needs the emulator.
    static const int own = elf_machine("/proc/self/exe");
    if (own < 0 || elf_machine(argv[0].c_str()) != own)
        return argv;
    if (env) {
        std::vector<std::string> kept;
        for (const auto &e : *env) {
            if (e.rfind("LD_", 0) == 0) {
                emu.push_back("-E");
                emu.push_back(e);
            } else {
                kept.push_back(e);
            }
        }
        *env = kept;
    }
    emu.insert(emu.end(), argv.begin(), argv.end());
    return emu;
}

} // namespace vt
