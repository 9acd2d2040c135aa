#!/usr/bin/env bash
# Installs the amd64 package on this machine, checks what it installed, runs the system
# tests against the installed /usr/sbin/vesk (a private bus and peers, in the test
# namespaces: the machine's own bus and services are not touched), then purges the
# package again, whatever the outcome.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "Installing a package needs root: sudo bash scripts/check-package.sh" >&2
    exit 1
fi

debs=("$ROOT"/out/packages/vesk_*_amd64.deb)
[ -f "${debs[0]}" ] || { bash "$ROOT/scripts/package.sh" amd64; debs=("$ROOT"/out/packages/vesk_*_amd64.deb); }
deb=${debs[-1]}
apt_opts=(-y -qq --no-install-recommends -o DPkg::Lock::Timeout=300)

if dpkg-query -W -f='${Status}' vesk 2>/dev/null | grep -q "install ok installed"; then
    echo "note: vesk was installed before this check; it is purged at the end"
fi
purge() { DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_opts[@]}" vesk >/dev/null || true; }
trap purge EXIT

fail() { echo "package check: $*" >&2; exit 1; }

echo "== installing $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get install "${apt_opts[@]}" "$deb" >/dev/null
for f in /usr/sbin/vesk /usr/lib/x86_64-linux-gnu/libnembra.so.1 \
         /usr/share/dbus-1/system.d/vesk.conf /usr/lib/systemd/system/vesk.service; do
    dpkg -S "$f" >/dev/null 2>&1 || fail "$f is not in the package"
    [ -e "$f" ] || fail "$f is missing"
done
lib=$(ldd /usr/sbin/vesk | awk '$1 == "libnembra.so.1" {print $3}')
[ "$(readlink -f "$lib")" = "$(readlink -f /usr/lib/x86_64-linux-gnu/libnembra.so.1)" ] ||
    fail "/usr/sbin/vesk loads libnembra from '$lib'"
cmp -s /usr/share/dbus-1/system.d/vesk.conf "$ROOT/packaging/dbus/vesk.conf" ||
    fail "the installed bus policy differs from packaging/dbus/vesk.conf"
verify=$(systemd-analyze verify /usr/lib/systemd/system/vesk.service 2>&1) ||
    fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"
[ "$(systemctl is-enabled vesk.service 2>&1)" = enabled ] || fail "vesk.service is not enabled"
echo "installed files, library resolution, bus policy, systemd unit (enabled): ok"

echo "== system tests against the installed /usr/sbin/vesk"
build_tree "$ROOT/build" >/dev/null
cd "$ROOT/build"
# The slow tests run in the suites already; here the installed binary is what is tested.
VESK_BIN=/usr/sbin/vesk ctest -L system -LE slow -j"$(nproc)" --output-on-failure

echo "== purging the package"
trap - EXIT
purge
! dpkg-query -W -f='${Status}' vesk 2>/dev/null | grep -q "ok installed" || fail "vesk still installed"
for f in /usr/sbin/vesk /usr/lib/x86_64-linux-gnu/libnembra.so.1 \
         /etc/systemd/system/multi-user.target.wants/vesk.service \
         /etc/systemd/system/vesk.service \
         /var/lib/systemd/deb-systemd-helper-enabled/vesk.service.dsh-also; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f left behind"
done
echo "package purged, nothing left behind"
