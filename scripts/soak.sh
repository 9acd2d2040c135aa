#!/usr/bin/env bash
# Runs a built tree's tests again and again on a loaded machine, to find tests that fail
# only when the machine is busy: CPU hogs on half the cores (stress-ng, each busy 70% of
# the time) and a parallel build of vesk in a scratch tree, looping, while CTest repeats
# every selected test until it fails or has passed REPEATS times.
#
#   bash scripts/soak.sh BUILD_DIR [REPEATS] [CTEST ARGS...]
#   e.g. bash scripts/soak.sh build 5 -L system
#        SOAK_CPUS=4 bash scripts/soak.sh build-arm64 2 -L unit
#
# SOAK_CPUS (default: half the cores) sets the hogs, SOAK_LOAD (default 70) their load in
# percent, SOAK_JOBS (default 8) CTest's parallel tests; SOAK_BUILD=0 leaves the build
# out. The hogs and the build end with the script. Exits with CTest's status.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
[ $# -ge 1 ] || { echo "usage: soak.sh BUILD_DIR [REPEATS] [CTEST ARGS...]" >&2; exit 2; }
dir=$(cd "$1" && pwd)
repeats=${2:-3}
shift $(($# >= 2 ? 2 : 1))
need_packages stress-ng "${BASE_PACKAGES[@]}"

cpus=${SOAK_CPUS:-$(($(nproc) / 2))}
scratch=$(mktemp -d /tmp/vesk-soak.XXXXXX)
pids=()
finish() {
    local p
    for p in "${pids[@]}"; do
        kill -- "-$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap finish EXIT

# Each load in a process group of its own, so that it ends with its children.
set -m
stress-ng --cpu "$cpus" --cpu-load "${SOAK_LOAD:-70}" --quiet &
pids+=($!)
if [ "${SOAK_BUILD:-1}" != 0 ]; then
    (
        cmake -S "$ROOT" -B "$scratch/build" -G Ninja -DBUILD_TESTING=ON >/dev/null
        while :; do
            cmake --build "$scratch/build" --target clean >/dev/null
            cmake --build "$scratch/build" -j "$cpus" >/dev/null 2>&1 || true
        done
    ) &
    pids+=($!)
fi
set +m
echo "== load: stress-ng --cpu $cpus --cpu-load ${SOAK_LOAD:-70}," \
     "$([ "${SOAK_BUILD:-1}" != 0 ] && echo "a looping build -j $cpus" || echo "no build")"
echo "== ctest --repeat until-fail:$repeats -j ${SOAK_JOBS:-8} $* in $dir"
cd "$dir"
rc=0
ctest --no-tests=error --repeat "until-fail:$repeats" -j "${SOAK_JOBS:-8}" \
    --output-on-failure "$@" || rc=$?
exit $rc
