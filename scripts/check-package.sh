#!/usr/bin/env bash
# The packages as a board gets them, under a real systemd, without installing anything on
# this machine: boots a minimal Debian 12 root (debootstrap, cached in
# /var/cache/vesk-test/) with systemd-nspawn, installs the built amd64 .debs there with
# dpkg, so the maintainer scripts run for real, starts the simulated GNSS adapter and LCS
# server and a gpsd stand-in beside vesk's unit, and checks vesk and its sandbox from the
# install to the purge. libnembra-dev is checked here by building a program against its
# unpacked files. Needs root; under CI=true a check that cannot run fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
. "$ROOT/scripts/nspawn.sh"

cannot_run() {
    echo "package check: cannot run: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 0
}
[ "$(id -u)" -eq 0 ] || cannot_run "booting a container needs root (sudo bash $0)"
need_packages "${BASE_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}"

arch=amd64
version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
pkgs=$ROOT/out/packages
deb() { echo "$pkgs/${1}_${version}_$arch.deb"; }
for p in vesk libnembra1 libnembra-dev; do
    [ -f "$(deb $p)" ] || { bash "$ROOT/scripts/package.sh" $arch; break; }
done
echo "== building the simulated peers"
build_tree "$ROOT/build" >/dev/null

fails=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}
# Compares what came with what is wanted, and shows both when they differ.
same() {
    [ "$1" = "$2" ] && return 0
    printf '     got:  %q\n     want: %q\n' "$1" "$2"
    return 1
}
# Polls a command for up to SECONDS.
wait_for() {
    local seconds=$1 i
    shift
    for i in $(seq $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

RUN_DIR=$(mktemp -d /var/tmp/vesk-check.XXXXXX)
trap stop_container EXIT

# ---- libnembra-dev: a consumer's build against the unpacked -dev and runtime packages
dev=$RUN_DIR/dev
dpkg-deb -x "$(deb libnembra1)" "$dev"
dpkg-deb -x "$(deb libnembra-dev)" "$dev"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
consumer_built() {
    cmake -S "$ROOT/tests/container/consumer" -B "$RUN_DIR/consumer" \
        -DCMAKE_PREFIX_PATH="$dev/usr" >"$RUN_DIR/consumer.log" 2>&1 &&
        cmake --build "$RUN_DIR/consumer" >>"$RUN_DIR/consumer.log" 2>&1
}
consumer_runs() {
    local out
    out=$(DBUS_SYSTEM_BUS_ADDRESS="unix:path=$RUN_DIR/no-bus" \
          LD_LIBRARY_PATH="$dev/usr/lib/$multiarch" "$RUN_DIR/consumer/consumer")
    [ "$out" = "nb_querymethod_sync: -1" ]
}
pc_flags() {
    PKG_CONFIG_PATH="$dev/usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs nembra
}
pc_links() {
    local flags
    flags=$(pc_flags) && [[ " $flags " == *" -lnembra "* && "$flags" == *dbus-1* ]] &&
        cc -o "$RUN_DIR/pc-consumer" "$ROOT/tests/container/consumer/main.c" \
            -I"$dev/usr/include" -L"$dev/usr/lib/$multiarch" $flags
}
check "libnembra-dev: find_package(nembra) builds a consumer" consumer_built
check "libnembra-dev: the consumer runs on libnembra.so.1" consumer_runs
check "libnembra-dev: pkg-config nembra gives -lnembra and libdbus-1" pc_links

# ---- the container: cached root, this run's overlay, our peers and the packages in it
lower=$(cached_root) || cannot_run "no Debian 12 root (debootstrap failed)"
overlay_root "$lower"
tools=$CT_ROOT/usr/local/lib/vesk-check
mkdir -p "$tools" "$CT_ROOT/root/debs" "$CT_ROOT/etc/systemd/system/vesk.service.d"
cp "$ROOT/build/sim/gnss-adapter-sim" "$ROOT/build/sim/lcs-server-sim" \
   "$ROOT/sim/nmea/haicom-305N.log" "$tools/"
for t in probe gpsd_stand_in; do
    cc -O2 -Wall -Wextra -o "$tools/${t//_/-}" "$ROOT/tests/container/$t.c"
done
cp "$ROOT/sim/dbus/gnss-adapter-sim.conf" "$CT_ROOT/etc/dbus-1/system.d/"
cp "$(deb vesk)" "$(deb libnembra1)" "$CT_ROOT/root/debs/"
# The probe starts before vesk, with every setting of the unit.
printf '[Service]\nExecStartPre=/usr/local/lib/vesk-check/probe\n' \
    >"$CT_ROOT/etc/systemd/system/vesk.service.d/check-probe.conf"
# A position log from before: root's, as a hand-run vesk leaves it.
mkdir -p "$CT_ROOT/var/lib/vesk"
echo "an earlier position line" >"$CT_ROOT/var/lib/vesk/test.txt"
chmod 0755 "$CT_ROOT/var/lib/vesk"
chmod 0644 "$CT_ROOT/var/lib/vesk/test.txt"

echo "== booting the container"
start=$(date +%s.%N)
boot_container || { echo "package check: the container did not boot" >&2; exit 1; }
journal() { in_ct journalctl --no-pager -o cat "$@" 2>/dev/null; }
# grep reads to the end: with pipefail, a grep -q that quits early would fail the pipe.
has_line() { local unit=$1; shift; journal -u "$unit" | grep -F -- "$*" >/dev/null; }
count_lines() { journal -u "$1" | grep -cxF -- "$2" || true; }

in_ct systemd-run --quiet --unit=check-adapter -p After=dbus.service \
    /usr/local/lib/vesk-check/gnss-adapter-sim --notify-every 1 --notify-id 7000
in_ct systemd-run --quiet --unit=check-lcs /usr/local/lib/vesk-check/lcs-server-sim
in_ct systemd-run --quiet --unit=check-gpsd /usr/local/lib/vesk-check/gpsd-stand-in \
    /usr/local/lib/vesk-check/haicom-305N.log
check "simulated adapter on the container's system bus" \
    wait_for 10 has_line check-adapter "ready :"

echo "== installing $(basename "$(deb libnembra1)") $(basename "$(deb vesk)")"
install_log=$RUN_DIR/dpkg-install.log
if ! in_ct dpkg -i "/root/debs/$(basename "$(deb libnembra1)")" \
        "/root/debs/$(basename "$(deb vesk)")" >"$install_log" 2>&1; then
    cat "$install_log"
    echo "package check: dpkg -i failed" >&2
    exit 1
fi

# ---- the service as its unit runs it
vesk_active() { [ "$(in_ct systemctl is-active vesk.service)" = active ]; }
check "vesk.service enabled and active (ready)" wait_for 10 vesk_active
check "vesk.service enabled" same "$(in_ct systemctl is-enabled vesk.service)" enabled
unit_property() { in_ct systemctl show --value -p "$1" vesk.service; }
main_pid=$(unit_property MainPID)
vesk_uid=$(in_ct id -u vesk)
status_field() { in_ct cat "/proc/$main_pid/status" | awk -v f="$1:" '$1 == f {$1 = ""; print substr($0, 2)}'; }
check "runs as user vesk" same "$(status_field Uid)" "$vesk_uid $vesk_uid $vesk_uid $vesk_uid"
for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
    check "no capabilities: $cap" same "$(status_field $cap)" 0000000000000000
done
check "no new privileges, seccomp filter" same "$(status_field NoNewPrivs) $(status_field Seccomp)" "1 2"
probe_ok() {
    local lines
    lines=$(journal -u vesk.service | grep '^probe: ')
    echo "$lines" | sed 's/^/     /'
    [ -n "$lines" ] && [[ "$lines" != *FAIL* ]]
}
check "sandbox probe under the unit's settings" probe_ok
check "systemd-analyze verify: no complaint" same "$(in_ct systemd-analyze verify --man=no /lib/systemd/system/vesk.service 2>&1)" ""
exposure=$(in_ct systemd-analyze security vesk.service 2>/dev/null |
           awk '/Overall exposure level/ {print $(NF - 2) + 0}')
check "systemd-analyze security: exposure ${exposure:-?} <= 1.5" \
    awk -v e="${exposure:-99}" 'BEGIN {exit !(e <= 1.5)}'

# ---- what vesk does, through the policy and the sandbox
pc() { in_ct pc-client -w 15 "$1"; }
check "StartGPSLocation: status:ok" \
    same "$(pc StartGPSLocation)" '256 bytes: "cmd:StartGPSLocation,status:ok\n" + 225 NUL'
check "the adapter got powerup" wait_for 5 has_line check-adapter "call powerup"
check "a relayed request answered" same "$(pc ping)" '256 bytes: "pong\n" + 251 NUL'
check "the LCS server got exactly the request" wait_for 5 has_line check-lcs "recv ping"
position_lines() { in_ct sed -n '2,$p' /var/lib/vesk/test.txt 2>/dev/null; }
positions_logged() { [ "$(position_lines | grep -cE ': latitude = -?[0-9.]+, longitude = -?[0-9.]+$')" -ge 3 ]; }
check "positions appended to /var/lib/vesk/test.txt" wait_for 20 positions_logged
check "the earlier position log kept, handed to vesk" \
    same "$(in_ct head -n 1 /var/lib/vesk/test.txt) $(in_ct stat -c '%U %a' /var/lib/vesk/test.txt)" \
         "an earlier position line vesk 644"
ni_answered() { has_line vesk.service "signal_status_cb, send notification res = 0"; }
check "an NI notification answered" wait_for 10 ni_answered
ni_called() { journal -u check-adapter | grep -E '^call ni_response 7[0-9]{3} 1$' >/dev/null; }
check "the adapter got ni_response(id, 1)" wait_for 5 ni_called

# The policy, as each user sees it: vesk may make its three calls and nothing else.
bus_call() {
    local user=$1 path=$2 member=$3
    shift 3
    in_ct setpriv --reuid="$user" --regid="$(in_ct id -g "$user")" --clear-groups dbus-send --system \
        --print-reply --dest=com.zelvori.gnssadapter "$path" "$member" "$@" 2>&1 >/dev/null
}
expect_bus() {
    local want=$1 out
    shift
    out=$(bus_call "$@") && out=allowed
    case $want in
    allowed) [ "$out" = allowed ] ;;
    denied) [[ "$out" == *org.freedesktop.DBus.Error.AccessDenied* ]] ;;
    esac
}
while read -r want user path member args; do
    # shellcheck disable=SC2086
    check "bus policy: $user $path $member $want" expect_bus "$want" "$user" "$path" "$member" $args
done <<'CASES'
allowed vesk / com.zelvori.GnssAdapter.powerup
allowed vesk / com.zelvori.GnssAdapter.powerdown
allowed vesk / com.zelvori.GnssAdapter.ni_response int32:1 int32:1
denied vesk / com.zelvori.GnssAdapter.reset
denied vesk /other com.zelvori.GnssAdapter.powerup
denied vesk / org.freedesktop.DBus.Introspectable.Introspect
denied nobody / com.zelvori.GnssAdapter.powerup
denied root / com.zelvori.GnssAdapter.reset
CASES

# ---- restart on failure, stop
restarted() { vesk_active && [ "$(unit_property MainPID)" != "$main_pid" ]; }
in_ct systemctl kill --signal=SIGKILL vesk.service
check "restarted after a crash" wait_for 10 restarted
powerdowns=$(count_lines check-adapter "call powerdown")
in_ct systemctl stop vesk.service
check "systemctl stop: one powerdown" \
    wait_for 5 test "$(count_lines check-adapter "call powerdown")" -eq $((powerdowns + 1))
check "systemctl stop: exit status 0, result success" \
    same "$(unit_property ExecMainCode) $(unit_property ExecMainStatus) $(unit_property Result)" \
        "1 0 success"

# ---- purge
in_ct dpkg --purge vesk libnembra1 >"$RUN_DIR/dpkg-purge.log" 2>&1 ||
    { cat "$RUN_DIR/dpkg-purge.log"; fails=$((fails + 1)); }
gone() { ! in_ct test -e "$1" && ! in_ct test -L "$1"; }
for f in /usr/sbin/vesk /usr/bin/pc-client /lib/systemd/system/vesk.service \
         /usr/share/dbus-1/system.d/vesk.conf /usr/lib/sysusers.d/vesk.conf \
         /usr/lib/$multiarch/libnembra.so.1 \
         /etc/systemd/system/multi-user.target.wants/vesk.service \
         /var/lib/systemd/deb-systemd-helper-enabled/vesk.service.dsh-also; do
    check "purged: $f" gone "$f"
done
check "purge keeps the position log" positions_logged
check "purge: nothing else left in /var/lib/vesk" \
    same "$(in_ct ls -A /var/lib/vesk | tr '\n' ' ')" "test.txt "
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN {printf "== container check: %.1f s from boot to purge\n", e - s}'

if [ $fails -gt 0 ]; then
    echo "== $fails failed; the vesk unit's journal, less the position feed's lines:"
    journal -u vesk.service | grep -v '^gpsd_report_handler, data_' | tail -n 40
    echo "== vesk's bus lines:"
    journal -u vesk.service | grep -E 'signal|dbus|status_' | head -n 20
    echo "== the simulated adapter's journal:"
    journal -u check-adapter.service | tail -n 15
    echo "== the journal's own notices:"
    journal -u systemd-journald.service | tail -n 5
    exit 1
fi
echo "package check: all passed"
