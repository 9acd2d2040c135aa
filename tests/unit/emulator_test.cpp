// Which programs the test support starts through the emulator of a cross build.
#include <elf.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "process.h"

namespace {

using Args = std::vector<std::string>;

// Checks when vt::emulated() puts the emulator named in VESK_EMULATOR in front of a command, which
// depends on the machine number in the program's ELF header. The fixture saves that variable,
// makes a temporary directory and finds the running test binary, which stands for a program of the
// own machine. Its helpers write a foreign ELF header and a script into the directory. Each test
// sets the variable itself, and TearDown puts the earlier state back.
class Emulated : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *v = getenv("VESK_EMULATOR"))
            saved_ = v, had_ = true;
        dir_ = vt::make_temp_dir("vesk-emu-");
        ASSERT_FALSE(dir_.empty());
        char self[PATH_MAX];
        // readlink writes no terminating NUL, so the returned length is what bounds the path.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self_.assign(self, (size_t)n);
    }
    void TearDown() override
    {
        // Unset and empty are different states; had_ keeps an unset variable from coming back as
        // an empty one.
        if (had_)
            setenv("VESK_EMULATOR", saved_.c_str(), 1);
        else
            unsetenv("VESK_EMULATOR");
        vt::remove_tree(dir_);
    }
    // An ELF header like this program's own, with another machine number.
    std::string foreign_elf()
    {
        Elf64_Ehdr h{};
        std::ifstream(self_, std::ios::binary).read(reinterpret_cast<char *>(&h), sizeof h);
        // The result differs from the own machine on either architecture, and on any other it
        // becomes AArch64.
        h.e_machine = h.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
        std::string path = dir_ + "/foreign";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char *>(&h), sizeof h);
        return path;
    }
    std::string script()
    {
        std::string path = dir_ + "/script";
        // The padding makes the script 82 bytes long, more than the 64 of an ELF header, so its
        // content and not its length has to rule it out.
        std::ofstream(path) << "#!/bin/sh\nexit 0\n" << std::string(64, '#') << "\n";
        return path;
    }

    std::string dir_, self_, saved_;
    bool had_ = false;
};

TEST_F(Emulated, OnlyProgramsOfTheOwnMachineGetTheEmulator)
{
    setenv("VESK_EMULATOR", "/usr/bin/qemu-test -L /", 1);
    struct Case {
        const char *what;
        std::string program;
        bool emulated;
    };
    const Case cases[] = {
        {"own machine", self_, true},
        {"other machine", foreign_elf(), false},
        {"script", script(), false},
        {"missing", dir_ + "/none", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Args env{"LD_PRELOAD=/x.so", "A=1"};
        Args got = vt::emulated({c.program, "--flag"}, &env);
        if (c.emulated) {
            // The emulator value is split at its blanks, and LD_PRELOAD moves from the environment
            // into -E, so the library is loaded into the emulated program and not into the
            // emulator. A=1 stays where it was.
            EXPECT_EQ(got, (Args{"/usr/bin/qemu-test", "-L", "/", "-E", "LD_PRELOAD=/x.so",
                                 c.program, "--flag"}));
            EXPECT_EQ(env, Args{"A=1"});
        } else {
            EXPECT_EQ(got, (Args{c.program, "--flag"}));
            EXPECT_EQ(env, (Args{"LD_PRELOAD=/x.so", "A=1"}));
        }
    }
}

TEST_F(Emulated, AnEmptyEmulatorStartsEverythingAsItIs)
{
    setenv("VESK_EMULATOR", "", 1);
    Args env{"LD_PRELOAD=/x.so"};
    EXPECT_EQ(vt::emulated({self_}, &env), Args{self_});
    EXPECT_EQ(env, Args{"LD_PRELOAD=/x.so"});
    EXPECT_TRUE(vt::emulator().empty());
}

} // namespace
