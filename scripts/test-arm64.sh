#!/usr/bin/env bash
# The board build: cross-builds vesk and its tests for AArch64 and runs the unit and
# system tests under user-mode emulation (qemu-aarch64 with the arm64 multiarch runtime),
# against the same peers as the native tests (dbus-daemon stays native).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}"
need_arm64

echo "== arm64 build"
test_tree "$ROOT/build-arm64" -DCMAKE_TOOLCHAIN_FILE="$ARM64_TOOLCHAIN" -DVESK_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== arm64 tests, under emulation"
run_ctest "$ROOT/build-arm64" -j"$(nproc)" --output-on-failure
