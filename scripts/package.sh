#!/usr/bin/env bash
# Builds the Debian packages for amd64 (this machine) and arm64 (the board) into
# out/packages/: vesk_<version>_<arch>.deb and libnembra-dev_<version>_<arch>.deb.
# Usage: scripts/package.sh [amd64|arm64]...   (both when none is named)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}"

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64)
out=$ROOT/out/packages
mkdir -p "$out"
for arch in "${archs[@]}"; do
    dir=$ROOT/build-pkg-$arch
    case $arch in
    amd64) extra=() ;;
    arm64) need_arm64; extra=(-DCMAKE_TOOLCHAIN_FILE="$ARM64_TOOLCHAIN") ;;
    *) echo "unknown architecture: $arch" >&2; exit 2 ;;
    esac
    echo "== $arch packages"
    rm -rf "$dir/packages"
    build_tree "$dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr \
        -DVESK_TESTS=OFF "${extra[@]}" >/dev/null
    (cd "$dir" && cpack -G DEB >/dev/null)
    cp "$dir"/packages/*.deb "$out/"
    ls -l "$dir"/packages/*.deb | awk '{print $5, $NF}'
done
