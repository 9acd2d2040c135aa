// Cross-built tests run under user-mode emulation, which does not follow exec: a program
// of the tests' own machine that they start needs the emulator in front of it. Native
// builds have no emulator and start everything as it is.
#pragma once

#include <string>
#include <vector>

namespace vt {

// The emulator's words: VESK_EMULATOR when set (empty turns emulation off), otherwise
// the emulator the build was configured with (none for a native build).
std::vector<std::string> emulator();

// `argv` with the emulator in front when argv[0] is an ELF program of this process's own
// machine and an emulator is configured; `argv` unchanged otherwise (native programs such
// as dbus-daemon or unshare, scripts, native builds). When it emulates, the dynamic
// loader's entries (LD_*) of `env`, if given, move from there to the emulator's -E
// options: they are meant for the emulated program's loader, not the emulator's.
std::vector<std::string> emulated(const std::vector<std::string> &argv,
                                  std::vector<std::string> *env = nullptr);

} // namespace vt
