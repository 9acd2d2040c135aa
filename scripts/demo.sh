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
echo "== building"
build_tree "$ROOT/build" >/dev/null
# The sandbox keeps this process's id, which is what nsenter needs to reach the demo.
exec "$ROOT/build/tests/vesk-sandbox" bash "$ROOT/scripts/demo-inside.sh" "$ROOT" "$$"
