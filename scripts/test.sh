#!/usr/bin/env bash
# Runs every test: a normal build and an AddressSanitizer + UBSan build, each with its
# unit tests and its system tests (the real vesk against real peers, in private
# namespaces; they need root, and skip with a message without it, fail under CI=true);
# then, as root, one smoke run of the performance bench (bench/run.sh --small); then the
# board build, cross-built for arm64 with its tests under emulation; then the Debian
# packages with lintian, and the installed packages under a real systemd in a container of
# their own (root; nothing is installed on this machine).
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
