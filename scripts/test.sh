#!/usr/bin/env bash
# Runs every test: a normal build, an AddressSanitizer + UBSan build and a ThreadSanitizer
# build (clang), each with its unit tests and its system tests (the real vesk against
# real peers, in private namespaces; they need root, and skip with a message without it,
# fail under CI=true); the fuzz targets for a short smoke time each; then, as root, one
# smoke run of the performance bench (bench/run.sh --small); then the board build,
# cross-built for arm64 with its tests under emulation; then the Debian packages with
# lintian, and the installed packages under a real systemd in a container of their own
# (root; nothing is installed on this machine).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}"

jobs=$(nproc)
status=0
run_suite() {
    local name=$1 dir=$2
    shift 2
    echo "== $name build"
    build_tree "$dir" "$@"
    echo "== $name tests"
    (cd "$dir" && ctest -j"$jobs" --output-on-failure) || status=1
}

# Warnings are errors here, not in a board's or a package's build.
run_suite normal "$ROOT/build" -DVESK_WERROR=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite sanitizer "$ROOT/build-asan" -DVESK_WERROR=ON -DVESK_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug
# A report ends the process with status 66, which the tests' own exit checks see as a
# failure; vesk's exit under its running threads has given none. TSan waits 1 s at every
# exit by default, for late reports; 100 ms keeps the suite short. tests/tsan.supp gives
# the reason for each suppression.
need_packages clang libclang-rt-dev
tsan_options="halt_on_error=1 exitcode=66 second_deadlock_stack=1 atexit_sleep_ms=100"
CC=clang CXX=clang++ TSAN_OPTIONS="$tsan_options suppressions=$ROOT/tests/tsan.supp" \
    run_suite thread-sanitizer "$ROOT/build-tsan" -DVESK_WERROR=ON -DVESK_TSAN=ON
echo "== fuzz targets, smoke run"
bash "$ROOT/scripts/fuzz.sh" || status=1
if [ "$(id -u)" -eq 0 ]; then
    echo "== performance bench, smoke run (figures printed, not asserted; its checks count)"
    bash "$ROOT/bench/run.sh" --small || status=1
else
    echo "== performance bench skipped: its namespaces need root"
fi
bash "$ROOT/scripts/test-arm64.sh" || status=1
bash "$ROOT/scripts/package.sh" || status=1
echo "== package check"
bash "$ROOT/scripts/check-package.sh" || status=1
exit $status
