#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UBSan; build-fuzz/) and
# runs each for FUZZ_SECONDS (default 60) from its seed corpus fuzz/corpus/NAME/, with the
# flags in fuzz/NAME.options if there is one. New inputs go to a scratch directory, so the
# tree stays as it is. Any finding (a crash, a sanitizer report, an oracle's abort, a leak,
# an input that takes over 10 s) fails the run; its input is kept in
# build-fuzz/findings/NAME/.
#
# Usage: scripts/fuzz.sh [NAME...]           (default: every target built)
#        FUZZ_SECONDS=3600 scripts/fuzz.sh nmea   (an hour for one target)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages build-essential cmake ninja-build pkg-config libdbus-1-dev clang \
              libclang-rt-dev

seconds=${FUZZ_SECONDS:-60}
build=$ROOT/build-fuzz
CC=clang CXX=clang++ build_tree "$build" -DVESK_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for bin in "$build"/fuzz/bin/*_fuzz; do
        [ -x "$bin" ] && names+=("$(basename "$bin" _fuzz)")
    done
fi
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz/bin" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs target $1; prints its executions, or its log's end when it found something.
run_target() {
    local name=$1 bin=$build/fuzz/bin/$1_fuzz
    local findings=$build/findings/$name log=$scratch/$name.log
    local seeds=() flags=()
    [ -x "$bin" ] || { echo "no target $name ($bin)" >&2; return 1; }
    [ -d "$ROOT/fuzz/corpus/$name" ] && seeds=("$ROOT/fuzz/corpus/$name")
    [ -f "$ROOT/fuzz/$name.options" ] && mapfile -t flags < <(grep -v '^#' "$ROOT/fuzz/$name.options")
    mkdir -p "$scratch/$name" "$findings"
    echo "== $name: $seconds s"
    if ! "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/" "${flags[@]}" "$scratch/$name" "${seeds[@]}" \
        >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "== $name: FINDING, input kept in $findings/"
        return 1
    fi
    sed -n 's/^stat::number_of_executed_units: */executions: /p;
            s/^stat::average_exec_per_sec: */per second: /p;
            s/^stat::peak_rss_mb: */peak RSS (MiB): /p' "$log"
    echo "== $name: no finding"
}

passed=0 failed=0
for name in "${names[@]}"; do
    if run_target "$name"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
