#!/usr/bin/env bash
# The packages as a board gets them, under a real systemd, without installing anything on
# this machine: boots a minimal Debian 12 root (debootstrap, cached in
# /var/cache/vesk-test/) with systemd-nspawn, installs the built .debs there with dpkg, so
# the maintainer scripts run for real, starts the simulated GNSS adapter and LCS server
# and a gpsd stand-in beside vesk's unit, and checks vesk and its sandbox from the install
# to the purge: the position log's rotation during a 10 Hz feed, the status line systemd
# shows, the PC network limit of a drop-in. Then the same again for the board: the arm64
# .debs in an arm64 root booted under user-mode emulation (binfmt_misc registered in a
# user namespace of this script's own), with the PC, relay, NI, position and stop checks.
# libnembra-dev is checked here by building a program against its unpacked files. Needs
# root; under CI=true a check that cannot run fails. Ends with "N passed, N failed".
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
need_packages "${BASE_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}" "${CONTAINER_CHECK_PACKAGES[@]}"
need_arm64

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
pkgs=$ROOT/out/packages
arch=amd64
deb() { echo "$pkgs/${1}_${version}_$arch.deb"; }
for arch in amd64 arm64; do
    for p in vesk libnembra1 libnembra-dev; do
        [ -f "$(deb $p)" ] || { bash "$ROOT/scripts/package.sh" $arch; break; }
    done
done
arch=amd64
echo "== building the simulated peers, amd64 and arm64"
build_tree "$ROOT/build" >/dev/null
build_tree "$ROOT/build-arm64" -DCMAKE_TOOLCHAIN_FILE="$ARM64_TOOLCHAIN" -DVESK_WERROR=ON \
    >/dev/null

passes=0 fails=0 label=
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $label$what"
        passes=$((passes + 1))
    else
        echo "FAIL $label$what"
        fails=$((fails + 1))
    fi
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

RUN_BASE=$(mktemp -d /var/tmp/vesk-check.XXXXXX)
RUN_DIR=$RUN_BASE
finish() {
    stop_container
    rm -rf "$RUN_BASE"
}
trap finish EXIT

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
CHECK_TOOLS=/usr/local/lib/vesk-check
# Sets up and boots the ARCH container: the cached root's overlay, the simulated peers and
# the check's tools (built for ARCH), the .debs, the probe's drop-in, an earlier log.
boot_arch() {
    local build=$ROOT/build cc=cc lower
    [ "$arch" = amd64 ] || { build=$ROOT/build-arm64; cc=aarch64-linux-gnu-gcc; }
    RUN_DIR=$RUN_BASE/$arch
    mkdir -p "$RUN_DIR"
    lower=$(cached_root "$arch") || cannot_run "no Debian 12 $arch root (debootstrap failed)"
    # The run's files go into the overlay's upper layer, mounted over the root below.
    CT_ROOT=$RUN_DIR/upper
    local tools=$CT_ROOT$CHECK_TOOLS dropins=$CT_ROOT/etc/systemd/system/vesk.service.d
    mkdir -p "$tools" "$CT_ROOT/root/debs" "$dropins" "$CT_ROOT/etc/dbus-1/system.d"
    cp "$build/sim/gnss-adapter-sim" "$build/sim/lcs-server-sim" \
       "$ROOT/sim/nmea/haicom-305N.log" "$tools/"
    for t in probe gpsd_stand_in pc_from; do
        $cc -O2 -Wall -Wextra -o "$tools/${t//_/-}" "$ROOT/tests/container/$t.c"
    done
    cp "$ROOT/sim/dbus/gnss-adapter-sim.conf" "$CT_ROOT/etc/dbus-1/system.d/"
    cp "$(deb vesk)" "$(deb libnembra1)" "$CT_ROOT/root/debs/"
    if [ "$arch" = amd64 ]; then
        # The probe starts before vesk, with every setting of the unit. Not under
        # emulation: the seccomp filters of the emulated systemd do not reach this
        # machine's kernel (IPv6 sockets and user namespaces were allowed there), a
        # limit of qemu-user, not of the unit on a board.
        printf '[Service]\nExecStartPre=%s/probe\n' "$CHECK_TOOLS" >"$dropins/check-probe.conf"
    else
        # Test-only: under emulation, in this script's user namespace, systemd cannot
        # set up the unit's own user namespace ("Failed to set up user namespacing:
        # Invalid argument", step USER), a limit of this machine's nested namespaces,
        # not of a board, where the unit runs as shipped.
        printf '[Service]\nPrivateUsers=no\n' >"$dropins/emulation-private-users.conf"
    fi
    # A position log from before: root's, as a hand-run vesk leaves it.
    mkdir -p "$CT_ROOT/var/lib/vesk"
    echo "an earlier position line" >"$CT_ROOT/var/lib/vesk/test.txt"
    chmod 0755 "$CT_ROOT/var/lib/vesk"
    chmod 0644 "$CT_ROOT/var/lib/vesk/test.txt"
    if [ "$arch" = arm64 ]; then
        emu_start || cannot_run "binfmt_misc cannot be registered in a user namespace here"
    fi
    overlay_root "$lower"
    echo "== booting the $arch container"
    boot_container || { echo "package check: the $arch container did not boot" >&2; exit 1; }
}

journal() { in_ct journalctl --no-pager -o cat "$@" 2>/dev/null; }
# grep reads to the end: with pipefail, a grep -q that quits early would fail the pipe.
has_line() { local unit=$1; shift; journal -u "$unit" | grep -F -- "$*" >/dev/null; }
count_lines() { journal -u "$1" | grep -cxF -- "$2" || true; }
unit_property() { in_ct systemctl show --value -p "$1" vesk.service; }
vesk_active() { [ "$(in_ct systemctl is-active vesk.service)" = active ]; }
pc() { in_ct pc-client -w 15 "$1"; }
position_re=': latitude = -?[0-9.]+(e[-+][0-9]+)?, longitude = -?[0-9.]+(e[-+][0-9]+)?$'
position_lines() { in_ct sed -n '2,$p' /var/lib/vesk/test.txt 2>/dev/null; }
positions_logged() { [ "$(position_lines | grep -cE "$position_re")" -ge 3 ]; }

# Runs a peer as the transient service UNIT: `run_unit UNIT [systemd-run options] CMD...`.
# An emulated systemd on a busy machine may not answer in time; then it is asked again,
# unless the unit was made all the same.
run_unit() {
    local unit=$1 i
    shift
    for i in 1 2 3; do
        in_ct systemd-run --quiet --unit="$unit" "$@" && return 0
        [ "$(in_ct systemctl show -p LoadState --value "$unit.service")" != loaded ] || return 0
        echo "     systemd-run $unit failed: again"
        sleep 1
    done
    return 1
}

start_peers() {
    run_unit check-adapter -p After=dbus.service \
        "$CHECK_TOOLS/gnss-adapter-sim" --notify-every 1 --notify-id 7000
    run_unit check-lcs "$CHECK_TOOLS/lcs-server-sim"
    run_unit check-gpsd "$CHECK_TOOLS/gpsd-stand-in" "$CHECK_TOOLS/haicom-305N.log"
    check "simulated adapter on the container's system bus" \
        wait_for 20 has_line check-adapter "ready :"
}

install_packages() {
    echo "== installing $(basename "$(deb libnembra1)") $(basename "$(deb vesk)")"
    local log=$RUN_DIR/dpkg-install.log
    if ! in_ct dpkg -i "/root/debs/$(basename "$(deb libnembra1)")" \
            "/root/debs/$(basename "$(deb vesk)")" >"$log" 2>&1; then
        cat "$log"
        echo "package check: dpkg -i failed" >&2
        exit 1
    fi
}

# ---- the service as its unit runs it
check_service() {
    check "vesk.service enabled and active (ready)" wait_for 30 vesk_active
    check "vesk.service enabled" same "$(in_ct systemctl is-enabled vesk.service)" enabled
    main_pid=$(unit_property MainPID)
    local vesk_uid
    vesk_uid=$(in_ct id -u vesk)
    check "runs as user vesk" same "$(status_field Uid)" "$vesk_uid $vesk_uid $vesk_uid $vesk_uid"
    local cap
    for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
        check "no capabilities: $cap" same "$(status_field $cap)" 0000000000000000
    done
    check "no new privileges, seccomp filter" \
        same "$(status_field NoNewPrivs) $(status_field Seccomp)" "1 2"
    check "sandbox probe under the unit's settings" probe_ok
}
status_field() {
    in_ct cat "/proc/$main_pid/status" | awk -v f="$1:" '$1 == f {$1 = ""; print substr($0, 2)}'
}
probe_ok() {
    local lines
    lines=$(journal -u vesk.service | grep '^probe: ')
    echo "$lines" | sed 's/^/     /'
    [ -n "$lines" ] && [[ "$lines" != *FAIL* ]]
}
check_unit_texts() {
    check "systemd-analyze verify: no complaint" \
        same "$(in_ct systemd-analyze verify --man=no /lib/systemd/system/vesk.service 2>&1)" ""
    local exposure
    exposure=$(in_ct systemd-analyze security vesk.service 2>/dev/null |
               awk '/Overall exposure level/ {print $(NF - 2) + 0}')
    check "systemd-analyze security: exposure ${exposure:-?} <= 1.5" \
        awk -v e="${exposure:-99}" 'BEGIN {exit !(e <= 1.5)}'
    check "/etc/logrotate.d/vesk is a conffile of vesk" \
        eval 'in_ct dpkg-query -W -f="\${Conffiles}" vesk | grep -q "^ /etc/logrotate.d/vesk "'
}

# ---- what vesk does, through the policy and the sandbox
check_behaviour() {
    check "StartGPSLocation: status:ok" \
        same "$(pc StartGPSLocation)" '256 bytes: "cmd:StartGPSLocation,status:ok\n" + 225 NUL'
    check "the adapter got powerup" wait_for 10 has_line check-adapter "call powerup"
    check "a relayed request answered" same "$(pc ping)" '256 bytes: "pong\n" + 251 NUL'
    check "the LCS server got exactly the request" wait_for 10 has_line check-lcs "recv ping"
    check "positions appended to /var/lib/vesk/test.txt" wait_for 30 positions_logged
    check "the earlier position log kept, handed to vesk" \
        same "$(in_ct head -n 1 /var/lib/vesk/test.txt) $(in_ct stat -c '%U %a' /var/lib/vesk/test.txt)" \
             "an earlier position line vesk 644"
    check "an NI notification answered" wait_for 20 ni_answered
    check "the adapter got ni_response(id, 1)" wait_for 10 ni_called
}
ni_answered() { has_line vesk.service "signal_status_cb, send notification res = 0"; }
ni_called() { journal -u check-adapter | grep -E '^call ni_response 7[0-9]{3} 1$' >/dev/null; }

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
check_policy() {
    local want user path member args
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
}

# ---- what systemctl status shows of vesk: the port's and gpsd's parts of its line
status_text() { unit_property StatusText; }
status_has() {
    local text part
    text=$(status_text)
    for part in "$@"; do
        [[ ", $text, " == *", $part, "* ]] || return 1
    done
}
# Shows the line it saw last.
status_shows() {
    local seconds=$1 rc=0
    shift
    wait_for "$seconds" status_has "$@" || rc=1
    printf '     StatusText: %q\n' "$(status_text)"
    return $rc
}
# vesk's binary holds the status texts only when its code sends them.
vesk_sends_status() { in_ct grep -q -a -F "gpsd waiting" /usr/sbin/vesk; }

# ---- the position log rotated during a 10 Hz feed, the gpsd part of the status line
rotation_fixes=200
check_rotation_and_gpsd_status() {
    local with_status=$1
    [ "$with_status" = no ] ||
        check "status: port 7878 listening, gpsd linked" \
            status_shows 30 "port 7878 listening" "gpsd linked"
    in_ct systemctl stop check-gpsd.service
    [ "$with_status" = no ] ||
        check "status: gpsd stand-in stopped, gpsd waiting" status_shows 30 "gpsd waiting"
    run_unit check-fixes "$CHECK_TOOLS/gpsd-stand-in" --fixes "$rotation_fixes"
    # vesk's next attempt comes within its back-off (1, 2, 4 ... s).
    check "the 10 Hz feed reaches vesk" wait_for 60 has_line check-fixes "sent latitude"
    [ "$with_status" = no ] ||
        check "status: gpsd linked again" status_shows 10 "gpsd linked"
    # Four forced rotations while the feed runs, each once the new test.txt holds 20
    # lines: every file gets part of the feed. Five generations are kept, so none is lost.
    local i rotated=0 rotate_out=
    for i in 1 2 3 4; do
        wait_for 30 log_has_lines 20 || break
        rotate_out+=$(in_ct logrotate -f /etc/logrotate.d/vesk 2>&1) || rotate_out+=" (failed)"
        rotated=$((rotated + 1))
    done
    check "logrotate -f four times during the feed, without a complaint" \
        same "$rotated rotations ${rotate_out:-silent}" "4 rotations silent"
    check "the feed sent all $rotation_fixes fixes" \
        wait_for 60 has_line check-fixes "sent $rotation_fixes fixes"
    check "every file's lines whole (no torn line)" same "$(torn_lines)" ""
    check "each fix in exactly one file" wait_for 10 fixes_once
    fixes_once || fixes_once show
    check "after rotations: test.txt, test.txt.1 and three compressed generations" \
        same "$(in_ct ls /var/lib/vesk | tr '\n' ' ')" \
            "test.txt test.txt.1 test.txt.2.gz test.txt.3.gz test.txt.4.gz "
    check "the new test.txt is vesk's, mode 600" \
        same "$(in_ct stat -c '%U %a' /var/lib/vesk/test.txt)" "vesk 600"
}
log_has_lines() { [ "$(in_ct cat /var/lib/vesk/test.txt 2>/dev/null | wc -l)" -ge "$1" ]; }
# Every line of the log and its generations, oldest first.
all_logged() {
    in_ct sh -c 'cd /var/lib/vesk && for f in $(ls test.txt* | sort -r -V); do
        case $f in *.gz) zcat "$f" ;; *) cat "$f" ;; esac; done'
}
torn_lines() { all_logged | grep -v -x -E "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}$position_re" | grep -v -x "an earlier position line" || true; }
# Compares the feed's positions with the logged ones: none missing, none twice.
fixes_once() {
    local sent logged missing twice extra
    sent=$(journal -u check-fixes | sed -n 's/^sent \(latitude = .*\)$/\1/p' | sort)
    logged=$(all_logged | sed -n 's/^.*: \(latitude = .*, longitude = -77\)$/\1/p' | sort)
    missing=$(comm -23 <(echo "$sent") <(echo "$logged" | uniq) | grep -c . || true)
    twice=$(echo "$logged" | uniq -d | grep -c . || true)
    extra=$(comm -13 <(echo "$sent") <(echo "$logged" | uniq) | grep -c . || true)
    local got="$(echo "$sent" | grep -c .) sent, $missing missing, $twice twice, $extra unknown"
    [ "${1:-}" = show ] && echo "     $got"
    [ "$got" = "$rotation_fixes sent, 0 missing, 0 twice, 0 unknown" ]
}

# ---- port 7878 limited to the PC's network by an operator's drop-in
# The PC network 192.168.7.0/24 and an address outside it, both on the container's
# loopback device, so a client can send from either.
pc_net_in=192.168.7.2 pc_net_out=192.168.8.2
check_pc_network() {
    local ip
    for ip in $pc_net_in $pc_net_out; do
        nsenter --target "$CT_PID" --net ip addr add "$ip/24" dev lo
    done
    local dropin=/etc/systemd/system/vesk.service.d/pc-network.conf
    in_ct sh -c "printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=localhost 192.168.7.0/24\n' >$dropin"
    in_ct systemctl daemon-reload
    in_ct systemctl restart vesk.service
    check "pc-network.conf: vesk active again" wait_for 30 vesk_active
    check "pc-network.conf: from $pc_net_in (the PC's network) 256 bytes" \
        same "$(in_ct "$CHECK_TOOLS/pc-from" $pc_net_in $pc_net_in 10 ping)" "256 bytes"
    check "pc-network.conf: from 127.0.0.1 256 bytes" \
        same "$(in_ct "$CHECK_TOOLS/pc-from" 127.0.0.1 127.0.0.1 10 ping)" "256 bytes"
    # No answer within 5 s is what a dropped connection shows: the SYN gets no reply.
    check "pc-network.conf: from $pc_net_out (outside) no answer" \
        no_answer "$(in_ct "$CHECK_TOOLS/pc-from" $pc_net_out $pc_net_out 5 ping)"
    in_ct rm "$dropin"
    in_ct systemctl daemon-reload
    in_ct systemctl restart vesk.service
    check "without pc-network.conf: from $pc_net_out 256 bytes" \
        wait_for 30 eval '[ "$(in_ct "$CHECK_TOOLS/pc-from" $pc_net_out $pc_net_out 5 ping)" = "256 bytes" ]'
}

no_answer() { [[ "$1" == "no answer"* ]] || { printf '     got: %q\n' "$1"; return 1; }; }

# ---- restart on failure, stop
check_restart_and_stop() {
    main_pid=$(unit_property MainPID)
    check "restarted after a crash" eval 'crash_vesk && wait_for 30 restarted'
    local powerdowns
    powerdowns=$(count_lines check-adapter "call powerdown")
    in_ct systemctl stop vesk.service
    check "systemctl stop: one powerdown" \
        wait_for 10 test "$(count_lines check-adapter "call powerdown")" -eq $((powerdowns + 1))
    check "systemctl stop: exit status 0, result success" \
        same "$(unit_property ExecMainCode) $(unit_property ExecMainStatus) $(unit_property Result)" \
            "1 0 success"
}
restarted() { vesk_active && [ "$(unit_property MainPID)" != "$main_pid" ]; }
# A crash: SIGKILL through systemctl kill. systemd signals the main process first and
# then the rest of the unit's cgroup, and that second step has failed now and then under
# emulation on a busy machine ("Failed to send signal SIGKILL to auxiliary processes:
# Input/output error") with the main process already killed: the kill is sent again only
# while that process still lives.
crash_vesk() {
    local i
    for i in 1 2 3 4 5; do
        in_ct systemctl kill --signal=SIGKILL vesk.service && return 0
        wait_for 5 main_pid_gone && return 0
        echo "     systemctl kill failed, vesk ($main_pid) still there: again"
    done
    return 1
}
# Gone, or a zombie: killed.
main_pid_gone() {
    local state
    state=$(in_ct sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$main_pid/status" 2>/dev/null) ||
        true
    [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

# ---- the port taken before vesk starts: the port part of the status line
check_port_status() {
    run_unit check-port-holder systemd-socket-activate -l 0.0.0.0:7878 /bin/true
    check "port 7878 taken by another program" \
        wait_for 10 has_line check-port-holder "Listening on 0.0.0.0:7878"
    in_ct systemctl start --no-block vesk.service
    check "status: port taken before start, port 7878 busy, retrying" \
        status_shows 30 "port 7878 busy, retrying"
    in_ct systemctl stop check-port-holder.service
    check "status: port freed, port 7878 listening" status_shows 60 "port 7878 listening"
    check "vesk active with the port" wait_for 30 vesk_active
    check "the freed port answers" same "$(pc ping)" '256 bytes: "pong\n" + 251 NUL'
    in_ct systemctl stop vesk.service
}

# ---- purge
check_purge() {
    in_ct dpkg --purge vesk libnembra1 >"$RUN_DIR/dpkg-purge.log" 2>&1 ||
        { cat "$RUN_DIR/dpkg-purge.log"; fails=$((fails + 1)); }
    local f
    for f in /usr/sbin/vesk /usr/bin/pc-client /lib/systemd/system/vesk.service \
             /usr/share/dbus-1/system.d/vesk.conf /usr/lib/sysusers.d/vesk.conf \
             /etc/logrotate.d/vesk /usr/lib/$multiarch/libnembra.so.1 \
             /etc/systemd/system/multi-user.target.wants/vesk.service \
             /var/lib/systemd/deb-systemd-helper-enabled/vesk.service.dsh-also; do
        check "purged: $f" gone "$f"
    done
    check "purge keeps the position log and its generations" \
        same "$(in_ct ls -A /var/lib/vesk | tr '\n' ' ')" \
            "test.txt test.txt.1 test.txt.2.gz test.txt.3.gz test.txt.4.gz "
}
gone() { ! in_ct test -e "$1" && ! in_ct test -L "$1"; }

show_journals() {
    echo "== $arch: the vesk unit's journal, less the position feed's lines:"
    journal -u vesk.service | grep -v '^gpsd_report_handler, data_' | tail -n 40
    echo "== $arch: vesk's bus lines:"
    journal -u vesk.service | grep -E 'signal|dbus|status_' | head -n 20
    echo "== $arch: the simulated adapter's journal:"
    journal -u check-adapter.service | tail -n 15
    echo "== $arch: the journal's own notices:"
    journal -u systemd-journald.service | tail -n 5
}

# ---- amd64: everything
arch=amd64 label=
fails_before=$fails
boot_arch
start=$(date +%s.%N)
start_peers
install_packages
check_service
check_unit_texts
check_behaviour
check_policy
with_status=yes
if ! vesk_sends_status; then
    with_status=no
    echo "note: this vesk sends no status line (no status texts in /usr/sbin/vesk):" \
         "the status checks are not run"
fi
check_rotation_and_gpsd_status $with_status
check_pc_network
check_restart_and_stop
[ $with_status = no ] || check_port_status
check_purge
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN {printf "== amd64 container: %.1f s from boot to purge\n", e - s}'
[ $fails -eq $fails_before ] || show_journals
stop_container

# ---- arm64: the board's packages, booted under emulation
arch=arm64 label="[arm64] "
fails_before=$fails
start=$(date +%s.%N)
boot_arch
start_peers
install_packages
check "vesk.service enabled and active (ready)" wait_for 60 vesk_active
check "runs as AArch64" same "$(in_ct uname -m) $(in_ct dpkg --print-architecture)" "aarch64 arm64"
check_behaviour
check_restart_and_stop
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN {printf "== arm64 container: %.1f s from boot to stop\n", e - s}'
[ $fails -eq $fails_before ] || show_journals
stop_container

echo "package check (amd64, arm64): $passes passed, $fails failed"
echo "$passes passed, $fails failed"
[ $fails -eq 0 ]
