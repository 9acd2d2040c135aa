#!/usr/bin/env bash
# vesk against its floors and rivals, in the test namespaces (needs root): PC command
# latency, relay latency, CPU per position fix and private memory over a burst through
# Debian's gpsd, and wake-ups while idle. Measures the amd64 package build (MinSizeRel,
# as shipped); the bench programs come from the test build.
# Usage: sudo bash bench/run.sh [--rounds N] [--small] [other vesk-bench-perf options]
#   --small: the smoke run (2 rounds, 20 requests, 10,000 sentences, a 5 s idle window)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
# gpsd-clients: gpspipe and gpxlogger, the rivals on the feed.
need_packages "${BASE_PACKAGES[@]}" gpsd-clients

test_tree "$ROOT/build" >/dev/null
build_tree "$ROOT/build-size-amd64" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF >/dev/null
exec "$ROOT/build/bench/vesk-bench-perf" --vesk "$ROOT/build-size-amd64/vesk" "$@"
