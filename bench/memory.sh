#!/usr/bin/env bash
# Resident memory and open descriptors of vesk at idle and over 100,000 positions from a
# scripted gpsd stand-in, in the test namespaces (needs root). Measures the amd64 board
# build (MinSizeRel, prefix /usr); arguments go to vesk-bench-positions,
# e.g. --positions 1000 or --env MALLOC_ARENA_MAX=1.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}"

test_tree "$ROOT/build" >/dev/null
build_tree "$ROOT/build-size-amd64" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF >/dev/null
exec "$ROOT/build/bench/vesk-bench-positions" --vesk "$ROOT/build-size-amd64/vesk" "$@"
