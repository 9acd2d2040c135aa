#!/usr/bin/env bash
# Runs every test: a normal build, an AddressSanitizer + UBSan build and a ThreadSanitizer
# build (clang), each with its unit tests and its system tests (the real vesk against
# real peers, in private namespaces; they need root, and skip with a message without it,
# fail under CI=true); the fuzz targets for a short smoke time each; then, as root, one
# smoke run of the performance bench (bench/run.sh --small); then the board build,
# cross-built for arm64 with its tests under emulation; then the Debian packages with
# lintian, built a second time in another checkout, umask, time zone, locale and job count
# and compared byte for byte, and the installed packages under a real systemd in
# containers of their own, amd64 and arm64 (root; nothing is installed on this machine).
#
# Each stage is quiet: its whole output goes to out/test-logs/STAGE.log, the console gets
# one line per stage, the tail of a failed stage's log, and at the end a table of stage,
# result and seconds, the test counts, and "N passed, N failed" (stages) on the last line.
# The exit status is non-zero when any stage failed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
LOGS=$ROOT/out/test-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"

names=() results=() seconds=()
# Runs one stage: `stage NAME COMMAND...`, its output in LOGS/NAME.log. A stage whose
# AFTER stage failed is skipped (`AFTER=NAME stage ...`): tests of a build that failed.
stage() {
    local name=$1 log=$LOGS/$1.log result start end
    shift
    start=$(date +%s.%N)
    if [ -n "${AFTER:-}" ] && [ "$(stage_result "$AFTER")" != ok ]; then
        result=skipped
        echo "(skipped: $AFTER failed)" >"$log"
    elif "$@" </dev/null >"$log" 2>&1; then
        result=ok
    else
        result=FAIL
    fi
    end=$(date +%s.%N)
    names+=("$name")
    results+=("$result")
    seconds+=("$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.0f", e - s}')")
    printf '%-7s %-24s %5s s\n' "$result" "$name" "${seconds[-1]}"
    if [ "$result" = FAIL ]; then
        echo "------- the end of $log:"
        tail -n 40 "$log" | cut -c1-300
        echo "-------"
    fi
    return 0
}
stage_result() {
    local i
    for i in "${!names[@]}"; do
        [ "${names[$i]}" = "$1" ] && { echo "${results[$i]}"; return; }
    done
    echo none
}

ctest_suite() { run_ctest "$1" -j"$(nproc)" --output-on-failure; }
# Warnings are errors here, not in a board's or a package's build. Each tree gets the
# settings it is tested with, whatever a hand build left in its cache.
normal_build() { test_tree "$ROOT/build" -DVESK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
asan_build() {
    test_tree "$ROOT/build-asan" -DVESK_WERROR=ON -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
}
asan_env() { ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"; }
asan_tests() { asan_env ctest_suite "$ROOT/build-asan"; }
# A report ends the process with status 66, which the tests' own exit checks see as a
# failure; vesk's exit under its running threads has given none. TSan waits 1 s at every
# exit by default, for late reports; 100 ms keeps the suite short. tests/tsan.supp gives
# the reason for each suppression.
tsan_build() {
    CC=clang CXX=clang++ test_tree "$ROOT/build-tsan" -DVESK_WERROR=ON -DVESK_TSAN=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
}
tsan_env() {
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 atexit_sleep_ms=100 suppressions=$ROOT/tests/tsan.supp" \
        "$@"
}
tsan_tests() { tsan_env ctest_suite "$ROOT/build-tsan"; }

# The unit tests once more as one process, in a shuffled order: they must share nothing
# that ctest's process per test would hide. The seed is printed first and again on a
# failure, so the order can be replayed with --gtest_random_seed=SEED. Slow tests (the
# suffix Slow) are left to ctest in the sanitizer builds, to keep the run short.
unit_one_process() {
    local tree=$1 filter=${2:-*} seed=$(((RANDOM * 32768 + RANDOM) % 99999 + 1))
    echo "== $tree/tests/vesk_unit_tests --gtest_shuffle --gtest_random_seed=$seed --gtest_filter=$filter"
    "$tree/tests/vesk_unit_tests" --gtest_shuffle --gtest_random_seed="$seed" \
        --gtest_filter="$filter" && return 0
    echo "failed with --gtest_random_seed=$seed"
    return 1
}

need_packages "${BASE_PACKAGES[@]}" clang libclang-rt-dev
echo "== every test; each stage's output in $LOGS/"
stage normal-build normal_build
AFTER=normal-build stage normal-tests ctest_suite "$ROOT/build"
AFTER=normal-build stage normal-unit-one-process unit_one_process "$ROOT/build"
stage asan-build asan_build
AFTER=asan-build stage asan-tests asan_tests
AFTER=asan-build stage asan-unit-one-process asan_env unit_one_process "$ROOT/build-asan" '-*Slow.*'
stage tsan-build tsan_build
AFTER=tsan-build stage tsan-tests tsan_tests
AFTER=tsan-build stage tsan-unit-one-process tsan_env unit_one_process "$ROOT/build-tsan" '-*Slow.*'
stage fuzz-smoke bash "$ROOT/scripts/fuzz.sh"
if [ "$(id -u)" -eq 0 ]; then
    # Figures printed, not asserted; its checks count.
    stage bench-smoke bash "$ROOT/bench/run.sh" --small
else
    echo "skipped bench-smoke: its namespaces need root"
fi
stage arm64-build-tests bash "$ROOT/scripts/test-arm64.sh"
stage debian-packages bash "$ROOT/scripts/package.sh"
AFTER=debian-packages stage reproducible-packages bash "$ROOT/scripts/check-reproducible.sh" --reuse
AFTER=debian-packages stage package-check bash "$ROOT/scripts/check-package.sh"

echo
printf '%-24s %-7s %7s\n' stage result seconds
total=0 passed=0 failed=0
for i in "${!names[@]}"; do
    printf '%-24s %-7s %7s\n' "${names[$i]}" "${results[$i]}" "${seconds[$i]}"
    total=$((total + seconds[i]))
    case ${results[$i]} in ok) passed=$((passed + 1)) ;; FAIL) failed=$((failed + 1)) ;; esac
done
printf '%-24s %-7s %7s\n' total "" "$total"
echo
# The test counts: CTest's summary of each suite, the package check's own, the files the
# two package builds made alike.
for s in normal-tests asan-tests tsan-tests arm64-build-tests reproducible-packages package-check; do
    counts=$(grep -E '^([0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+|[0-9]+ passed, [0-9]+ failed|reproducible: [0-9]+ of [0-9]+ files the same)$' \
             "$LOGS/$s.log" 2>/dev/null) || continue
    echo "$s:"
    echo "$counts"
done
echo "$passed passed, $failed failed"
# A skipped stage follows a failed one, so failed > 0 covers it.
[ "$failed" -eq 0 ]
