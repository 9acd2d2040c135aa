# Sourced by the project's scripts: installs the Debian packages they need.
# Usage: need_packages PKG...

need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
        "${missing[@]}" >/dev/null
}

# What building and running vesk, its tests and its demo take on Debian (man-db: the
# tests render the man pages as man(1) shows them).
BASE_PACKAGES=(build-essential cmake ninja-build pkg-config libdbus-1-dev libsystemd-dev
               dbus-daemon dbus-bin libgtest-dev util-linux gpsd netcat-openbsd man-db)

# The board build: Debian's AArch64 cross toolchain, the arm64 libraries through
# multiarch, and user-mode emulation with the arm64 runtime to run its tests here.
ARM64_PACKAGES=(crossbuild-essential-arm64 qemu-user libc6:arm64 libgcc-s1:arm64
                libstdc++6:arm64 libdbus-1-dev:arm64 libsystemd-dev:arm64 libgtest-dev:arm64)
# What building the Debian packages and checking them take: debhelper and lintian, and
# a Debian 12 root booted under systemd-nspawn for the installed packages.
PACKAGING_PACKAGES=(dpkg-dev debhelper lintian file systemd dbus debootstrap
                    systemd-container)

# The package check: a static emulator for its arm64 container, which binfmt_misc opens
# once and runs from inside the arm64 root; ip, to give its amd64 container's loopback the
# addresses of the PC network check.
CONTAINER_CHECK_PACKAGES=(qemu-user-static iproute2)

# Adds arm64 as a foreign architecture (once) and installs ARM64_PACKAGES.
need_arm64() {
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "The arm64 build needs the arm64 architecture. Add it with:" >&2
            echo "  sudo dpkg --add-architecture arm64" >&2
            exit 1
        fi
        echo "Adding the arm64 architecture"
        dpkg --add-architecture arm64
    fi
    need_packages "${ARM64_PACKAGES[@]}"
}

# The toolchain file of the board build.
ARM64_TOOLCHAIN="$ROOT/cmake/aarch64-linux-gnu.cmake"

# Configures and builds into DIR with the given extra CMake arguments.
build_tree() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}

# A tree the tests, the bench or the demo run from: the tests and their tools are built
# whatever an earlier configuration of DIR left in its cache (a board build has
# BUILD_TESTING=OFF).
test_tree() {
    local dir=$1
    shift
    build_tree "$dir" -DBUILD_TESTING=ON "$@"
}

# CTest in DIR with the given extra arguments; finding no test is a failure, not a pass.
run_ctest() {
    local dir=$1
    shift
    (cd "$dir" && ctest --no-tests=error "$@")
}
