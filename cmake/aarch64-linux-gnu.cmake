# Cross-build for the board (AArch64 Linux) with Debian's cross toolchain
# (crossbuild-essential-arm64) and arm64 libraries installed through multiarch:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Multiarch keeps the arm64 libraries under the host's own root, in
# /usr/lib/aarch64-linux-gnu, so the root is "/" and only the arm64 paths are searched.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run the arm64 programs under user-mode emulation, with the arm64 multiarch
# runtime ("-L /"). The cross toolchain's own sysroot is no substitute: its libc hangs
# there at the first thread creation.
if(EXISTS /usr/bin/qemu-aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /)
endif()

# GNUInstallDirs picks Debian's multiarch library directory only for native builds; the
# board's Debian keeps its libraries in /usr/lib/aarch64-linux-gnu.
set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
    "Object code libraries (lib/aarch64-linux-gnu)")
