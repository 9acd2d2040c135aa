#!/usr/bin/env bash
# The demo: vesk on simulated peers (a private system bus, the simulated GNSS adapter, the
# simulated GNSS receiver with Debian's gpsd on it), all inside private namespaces, so the
# machine's own bus, gpsd, syslog and port 7878 are left alone. Shows vesk's syslog lines
# as they come, its position lines and what its peers see.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "The demo makes private network and mount namespaces; run it as root:" >&2
    echo "  sudo bash scripts/demo.sh" >&2
    exit 1
fi

BUILD=$ROOT/build
BUILD_LOG=$BUILD/demo-build.log

# ninja's progress: at a terminal one line kept in place, elsewhere a line per step;
# compiler messages pass as they come.
show_progress() {
    local line
    while IFS= read -r line; do
        if [[ $line =~ ^\[[0-9]+/[0-9]+\] ]]; then
            if [ -t 1 ]; then
                printf '\r\033[K  %.*s' "$(($(tput cols 2>/dev/null || echo 80) - 3))" "$line"
            else
                printf '  %s\n' "$line"
            fi
        else
            [ -t 1 ] && printf '\r\033[K'
            printf '%s\n' "$line"
        fi
    done
    [ -t 1 ] && printf '\r\033[K'
    return 0
}

build_failed() {
    echo "== the $1 failed (exit status $2); its whole output: $BUILD_LOG" >&2
    exit 1
}

# Configures and builds vesk, its simulated peers and the test tools into build/ (with the
# tests, whatever an earlier configuration of build/ left in its cache), each stage shown; the whole output also goes to build/demo-build.log. A failure shows its errors
# and ends the demo with status 1.
build_demo() {
    local status
    mkdir -p "$BUILD"
    : >"$BUILD_LOG"
    echo "== configuring $BUILD (cmake)"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DBUILD_TESTING=ON >>"$BUILD_LOG" 2>&1 || {
        status=$?
        tail -n 30 "$BUILD_LOG" >&2
        build_failed configuration "$status"
    }
    echo "== compiling (ninja)"
    local start=$SECONDS
    set +e
    cmake --build "$BUILD" 2>&1 | tee -a "$BUILD_LOG" | show_progress
    status=${PIPESTATUS[0]}
    set -e
    [ "$status" -eq 0 ] || build_failed build "$status"
    echo "== built in $((SECONDS - start)) s"
}

build_demo
# The sandbox keeps this process's id, which is what nsenter needs to reach the demo.
exec "$BUILD/tests/vesk-sandbox" bash "$ROOT/scripts/demo-inside.sh" "$ROOT" "$$"
