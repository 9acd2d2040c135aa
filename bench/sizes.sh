#!/usr/bin/env bash
# Stripped sizes of vesk and libnembra in the board build (MinSizeRel), amd64 and arm64.
# Builds MinSizeRel trees with prefix /usr (build-size-ARCH) and strips copies; the packages
# themselves are built with Debian's flags (scripts/package.sh).
# Usage: bench/sizes.sh [CMAKE_ARG...]   (extra arguments go to both configurations)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}"
need_arm64

printf '%-6s %10s %10s %10s   %s\n' arch vesk libnembra together "text+data (vesk, libnembra)"
for arch in amd64 arm64; do
    dir=$ROOT/build-size-$arch
    extra=()
    strip=strip size=size
    if [ "$arch" = arm64 ]; then
        extra=(-DCMAKE_TOOLCHAIN_FILE="$ARM64_TOOLCHAIN")
        strip=aarch64-linux-gnu-strip size=aarch64-linux-gnu-size
    fi
    build_tree "$dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_TESTING=OFF "${extra[@]}" "$@" >/dev/null
    tmp=$(mktemp -d)
    $strip -o "$tmp/vesk" "$dir/vesk"
    $strip -o "$tmp/libnembra.so" "$(readlink -f "$dir/nembra/libnembra.so.1")"
    v=$(stat -c %s "$tmp/vesk") n=$(stat -c %s "$tmp/libnembra.so")
    td=$($size "$tmp/vesk" "$tmp/libnembra.so" | awk 'NR > 1 {printf "%s%d", sep, $1 + $2; sep=", "}')
    printf '%-6s %10d %10d %10d   %s\n' "$arch" "$v" "$n" $((v + n)) "$td"
    if [ "$arch" = arm64 ]; then
        aim=missed
        [ $((v + n)) -le 200000 ] && aim=met
        echo "arm64 aim, together <= 200 KB (200000 bytes): $aim"
    fi
    rm -rf "$tmp"
done
