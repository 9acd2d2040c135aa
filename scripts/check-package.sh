#!/usr/bin/env bash
# The packages as a board gets them, under a real systemd, without installing anything on
# this machine: boots a minimal Debian 12 root (debootstrap, cached in
# /var/cache/vesk-test/) with systemd-nspawn, installs the built .debs there with dpkg, so
# the maintainer scripts run for real, starts the simulated GNSS adapter and LCS server
# and a gpsd stand-in beside vesk's unit, and checks vesk and its sandbox from the install
# to the purge: the position log's rotation during a 10 Hz feed and the journal it costs,
# the status line systemd shows, the PC network limit of a drop-in, a PC served across ten
# restarts, an upgrade and a crash, with its session resumed each time. Then the same again
# for the board: the arm64
# .debs in an arm64 root booted under user-mode emulation (binfmt_misc registered in a
# user namespace of this script's own), with the PC, relay, NI, position, crash and stop
# checks.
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
    for t in probe gpsd_stand_in pc_from pc_loop; do
        $cc -O2 -Wall -Wextra -o "$tools/${t//_/-}" "$ROOT/tests/container/$t.c"
    done
    cp "$ROOT/sim/dbus/gnss-adapter-sim.conf" "$CT_ROOT/etc/dbus-1/system.d/"
    cp "$(deb vesk)" "$(deb libnembra1)" "$CT_ROOT/root/debs/"
    [ "$arch" = arm64 ] || bumped_debs "$CT_ROOT/root/debs-next"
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

# The same .debs with the version bumped, for an upgrade: repacked with dpkg-deb, which
# gives dpkg and the maintainer scripts the upgrade a rebuild would, in a second.
next_version=$version+check1
bumped_debs() {
    local out=$1 p dir
    mkdir -p "$out"
    for p in vesk libnembra1; do
        dir=$RUN_DIR/next-$p
        dpkg-deb -R "$(deb $p)" "$dir"
        sed -i "s/^Version: .*/Version: $next_version/" "$dir/DEBIAN/control"
        dpkg-deb --root-owner-group -b "$dir" "$out/${p}_${next_version}_$arch.deb" >/dev/null
    done
}

journal() { in_ct journalctl --no-pager -o cat "$@" 2>/dev/null; }
# grep reads to the end: with pipefail, a grep -q that quits early would fail the pipe.
has_line() { local unit=$1; shift; journal -u "$unit" | grep -F -- "$*" >/dev/null; }
count_lines() { journal -u "$1" | grep -cxF -- "$2" || true; }
unit_property() { in_ct systemctl show --value -p "$1" "${2:-vesk.service}"; }
vesk_active() { [ "$(in_ct systemctl is-active vesk.service)" = active ]; }
socket_listening() { [ "$(in_ct systemctl is-active vesk.socket)" = active ]; }
pc() { in_ct pc-client -w 15 "$1"; }
position_re=': latitude = -?[0-9.]+(e[-+][0-9]+)?, longitude = -?[0-9.]+(e[-+][0-9]+)?$'
position_lines() { in_ct sed -n '2,$p' /var/lib/vesk/test.txt 2>/dev/null; }
positions_logged() { [ "$(position_lines | grep -cE "$position_re")" -ge 3 ]; }

# The adapter runs as check-adapter, later as check-adapter-quiet: the checks read both
# as one (a unit pattern of journalctl).
adapter='check-adapter*'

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

start_adapter() {
    local unit=$1
    shift
    run_unit "$unit" -p After=dbus.service "$CHECK_TOOLS/gnss-adapter-sim" "$@"
}
start_peers() {
    start_adapter check-adapter --notify-every 1 --notify-id 7000
    run_unit check-lcs "$CHECK_TOOLS/lcs-server-sim"
    run_unit check-gpsd "$CHECK_TOOLS/gpsd-stand-in" "$CHECK_TOOLS/haicom-305N.log"
    check "simulated adapter on the container's system bus" \
        wait_for 20 has_line "$adapter" "ready :"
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
    check "vesk.socket enabled" same "$(in_ct systemctl is-enabled vesk.socket)" enabled
    check "vesk.socket: 0.0.0.0:7878, queue 4096, deferred accept 30 s" \
        same "$(unit_property Listen vesk.socket) $(unit_property Backlog vesk.socket) $(unit_property DeferAcceptUSec vesk.socket)" \
             "0.0.0.0:7878 (Stream) 4096 30s"
    check "port 7878: one listening socket, systemd's, served by vesk as its fd 3" port_handed_over
}
# ss sees the container's network from here; its process names come from this machine.
port_listeners() { nsenter --target "$CT_PID" --net ss -Hltnp 'sport = :7878' 2>/dev/null; }
port_handed_over() {
    local lines
    lines=$(port_listeners)
    echo "$lines" | sed 's/^/     /'
    [ "$(echo "$lines" | grep -c .)" = 1 ] && [[ "$lines" == *'("vesk",pid='*',fd=3)'* ]] &&
        [[ "$lines" == *'("systemd",pid='* ]]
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
        same "$(in_ct systemd-analyze verify --man=no /lib/systemd/system/vesk.service \
                    /lib/systemd/system/vesk.socket 2>&1)" ""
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
    check "the adapter got powerup" wait_for 10 has_line "$adapter" "call powerup"
    check "a relayed request answered" same "$(pc ping)" '256 bytes: "pong\n" + 251 NUL'
    check "the LCS server got exactly the request" wait_for 10 has_line check-lcs "recv ping"
    check "positions appended to /var/lib/vesk/test.txt" wait_for 30 positions_logged
    check "the earlier position log kept, handed to vesk" \
        same "$(in_ct head -n 1 /var/lib/vesk/test.txt) $(in_ct stat -c '%U %a' /var/lib/vesk/test.txt)" \
             "an earlier position line vesk 644"
    # vesk logs the answer at the debug level, which the unit keeps out of the journal.
    check "an NI notification answered: the adapter got ni_response(id, 1)" wait_for 30 ni_called
}
ni_called() { journal -u "$adapter" | grep -E '^call ni_response 7[0-9]{3} 1$' >/dev/null; }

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
    # The journal is to grow by vesk's lines alone: the feed's own go to a file, and the
    # adapter, its NI checks done, no longer sends a notification a second.
    in_ct systemctl stop check-adapter.service
    start_adapter check-adapter-quiet
    check "simulated adapter again, without notifications" \
        wait_for 20 has_line check-adapter-quiet "ready :"
    journal_mark
    run_unit check-fixes -p StandardOutput=file:$fixes_sent \
        "$CHECK_TOOLS/gpsd-stand-in" --fixes "$rotation_fixes"
    # vesk's next attempt comes within its back-off (1, 2, 4 ... s).
    check "the 10 Hz feed reaches vesk" wait_for 60 fixes_said "sent latitude"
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
        wait_for 60 fixes_said "sent $rotation_fixes fixes"
    check "every file's lines whole (no torn line)" same "$(torn_lines)" ""
    check "each fix in exactly one file" wait_for 10 fixes_once
    fixes_once || fixes_once show
    journal_figures "$rotation_fixes"
    check "after rotations: test.txt, test.txt.1 and three compressed generations" \
        same "$(in_ct ls /var/lib/vesk | tr '\n' ' ')" \
            "test.txt test.txt.1 test.txt.2.gz test.txt.3.gz test.txt.4.gz "
    check "the new test.txt is vesk's, mode 600" \
        same "$(in_ct stat -c '%U %a' /var/lib/vesk/test.txt)" "vesk 600"
}
fixes_sent=/run/check-fixes.sent
fixes_said() { in_ct grep -q -F -- "$1" $fixes_sent 2>/dev/null; }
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
    sent=$(in_ct sed -n 's/^sent \(latitude = .*\)$/\1/p' $fixes_sent | sort)
    logged=$(all_logged | sed -n 's/^.*: \(latitude = .*, longitude = -77\)$/\1/p' | sort)
    missing=$(comm -23 <(echo "$sent") <(echo "$logged" | uniq) | grep -c . || true)
    twice=$(echo "$logged" | uniq -d | grep -c . || true)
    extra=$(comm -13 <(echo "$sent") <(echo "$logged" | uniq) | grep -c . || true)
    local got="$(echo "$sent" | grep -c .) sent, $missing missing, $twice twice, $extra unknown"
    [ "${1:-}" = show ] && echo "     $got"
    [ "$got" = "$rotation_fixes sent, 0 missing, 0 twice, 0 unknown" ]
}

# ---- the journal a feed costs: entries and bytes per fix
# The bytes in use in the container's journal files, read from here: a file's last
# object ends where the data ends (its header's tail object offset, at byte 136, plus that
# object's size), while the file itself grows in steps of 8 MB.
journal_bytes() {
    local f off size total=0
    for f in "$CT_ROOT"/var/log/journal/*/*.journal; do
        [ -f "$f" ] || continue
        off=$(od -An -t u8 -j 136 -N 8 "$f" | tr -d ' ')
        size=$(od -An -t u8 -j $((off + 8)) -N 8 "$f" | tr -d ' ')
        total=$((total + off + (size + 7) / 8 * 8))
    done
    echo $total
}
journal_entries() { in_ct journalctl -o export "$@" 2>/dev/null | grep -c '^__CURSOR=' || true; }
journal_mark() {
    in_ct journalctl --sync
    mark_cursor=$(in_ct journalctl -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
    mark_bytes=$(journal_bytes)
}
# Prints the journal's cost of the FIXES positions since journal_mark, once journald has
# stored all it got (--sync).
journal_figures() {
    local fixes=$1 entries all bytes
    in_ct journalctl --sync
    entries=$(journal_entries --after-cursor="$mark_cursor" -u vesk.service)
    all=$(journal_entries --after-cursor="$mark_cursor")
    bytes=$(($(journal_bytes) - mark_bytes))
    awk -v e="$entries" -v f="$fixes" 'BEGIN {printf "journal entries per fix: %.2f\n", e / f}'
    awk -v b="$bytes" -v f="$fixes" -v a="$all" -v e="$entries" 'BEGIN {
        printf "journal bytes per fix: %.0f (%d bytes over %d fixes, %d entries in all, %d of them vesk.service'"'"'s)\n", b / f, b, f, a, e}'
    check "journal entries per fix: at most 1" awk -v e="$entries" -v f="$fixes" 'BEGIN {exit !(e <= f)}'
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
    # The port is the socket's: its list is the one that filters the PC's packets.
    local dropin=/etc/systemd/system/vesk.socket.d/pc-network.conf
    in_ct mkdir -p "$(dirname $dropin)"
    in_ct sh -c "printf '[Socket]\nIPAddressDeny=any\nIPAddressAllow=localhost 192.168.7.0/24\n' >$dropin"
    in_ct systemctl daemon-reload
    in_ct systemctl restart vesk.socket || true
    check "pc-network.conf: vesk.socket and vesk active again" \
        wait_for 30 eval 'socket_listening && vesk_active'
    check "pc-network.conf: from $pc_net_in (the PC's network) 256 bytes" \
        same "$(in_ct "$CHECK_TOOLS/pc-from" $pc_net_in $pc_net_in 10 ping)" "256 bytes"
    check "pc-network.conf: from 127.0.0.1 256 bytes" \
        same "$(in_ct "$CHECK_TOOLS/pc-from" 127.0.0.1 127.0.0.1 10 ping)" "256 bytes"
    # No answer within 5 s is what a dropped connection shows: the SYN gets no reply.
    check "pc-network.conf: from $pc_net_out (outside) no answer" \
        no_answer "$(in_ct "$CHECK_TOOLS/pc-from" $pc_net_out $pc_net_out 5 ping)"
    in_ct rm "$dropin"
    in_ct systemctl daemon-reload
    in_ct systemctl restart vesk.socket || true
    check "without pc-network.conf: from $pc_net_out 256 bytes" \
        wait_for 30 eval '[ "$(in_ct "$CHECK_TOOLS/pc-from" $pc_net_out $pc_net_out 5 ping)" = "256 bytes" ]'
}

no_answer() { [[ "$1" == "no answer"* ]] || { printf '     got: %q\n' "$1"; return 1; }; }

# ---- restart on failure, stop
# ---- restart on failure, stop; the PC's session across them
resumed_line="pc_session, StartGPSLocation kept, receiver powered up"
resumes() { in_ct journalctl --sync; count_lines vesk.service "$resumed_line"; }
resumed_since() { [ "$(resumes)" -ge $(($1 + 1)) ]; }
check_restart_and_stop() {
    main_pid=$(unit_property MainPID)
    local before
    before=$(resumes)
    # The last power command was StartGPSLocation (the behaviour checks).
    check "restarted after a crash" eval 'crash_vesk && wait_for 30 restarted'
    check "after the crash: the PC's session resumed" wait_for 20 resumed_since "$before"
    local powerdowns
    powerdowns=$(count_lines "$adapter" "call powerdown")
    in_ct systemctl stop vesk.service 2>/dev/null
    check "systemctl stop: one powerdown" \
        wait_for 10 eval '[ "$(count_lines "$adapter" "call powerdown")" -eq $((powerdowns + 1)) ]'
    check "systemctl stop: exit status 0, result success" \
        same "$(unit_property ExecMainCode) $(unit_property ExecMainStatus) $(unit_property Result)" \
            "1 0 success"
    # systemd keeps the last line: how the stop went, not the running daemon's parts.
    [ "${with_status:-yes}" = no ] ||
        check "status after the stop: stopping, receiver powered down" \
            same "$(status_text)" "stopping, receiver powered down"
    check "systemctl stop: the runtime directory removed" gone /run/vesk
    # A stop ends the session: the next start powers nothing up. The resume comes before
    # any PC is served, so once a request is answered it would have been logged.
    local powerups
    before=$(resumes)
    powerups=$(count_lines "$adapter" "call powerup")
    in_ct systemctl start vesk.service || true
    check "stop, start: a relayed request answered" same "$(pc ping)" '256 bytes: "pong\n" + 251 NUL'
    check "stop, start: no session resumed, no powerup" \
        same "$(resumes) $(count_lines "$adapter" "call powerup")" "$before $powerups"
    in_ct systemctl stop vesk.service 2>/dev/null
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

# ---- a PC served across ten restarts, an upgrade and a crash
pc_counts() { in_ct cat /run/pc-loop.counts 2>/dev/null; }
pc_answered() { pc_counts | awk '{print $4 + 0}'; }
answered_past() { [ "$(pc_answered)" -ge "$1" ]; }
positions_past() { [ "$(in_ct cat /var/lib/vesk/test.txt | wc -l)" -ge "$1" ]; }
# Waits for the vesk after a restart: another main process, its session resumed, PC
# commands answered and positions written since.
after_restart() {
    local what=$1 answered positions
    wait_for 60 restarted || { echo "     $what: no new vesk"; return 1; }
    answered=$(pc_answered)
    positions=$(in_ct cat /var/lib/vesk/test.txt | wc -l)
    wait_for 30 resumed_since "$resumes_before" || { echo "     $what: no resume"; return 1; }
    wait_for 30 answered_past $((answered + 10)) || { echo "     $what: PC not answered"; return 1; }
    wait_for 30 positions_past $((positions + 3)) || { echo "     $what: no positions"; return 1; }
    resumes_before=$((resumes_before + 1))
    main_pid=$(unit_property MainPID)
}
check_restart_loop() {
    # The recorded receiver again: positions come again after every reconnect.
    in_ct systemctl stop check-fixes.service
    run_unit check-gpsd-again "$CHECK_TOOLS/gpsd-stand-in" "$CHECK_TOOLS/haicom-305N.log"
    run_unit check-pc-loop "$CHECK_TOOLS/pc-loop" \
        /run/pc-loop.counts /run/pc-loop.kill
    check "PC loop: answered" wait_for 30 answered_past 20
    main_pid=$(unit_property MainPID)
    resumes_before=$(resumes)
    local i restarts=0 start=$SECONDS
    for i in $(seq 10); do
        in_ct systemctl restart vesk.service || true
        after_restart "restart $i" || break
        restarts=$((restarts + 1))
    done
    check "ten restarts: each resumed the session, served the PC, wrote positions" \
        same "$restarts" 10
    # An operator's drop-in of the kind that limited the port before vesk.socket.
    local old_dropin=/etc/systemd/system/vesk.service.d/pc-network.conf
    in_ct sh -c "printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=localhost\n' >$old_dropin"
    local log=$RUN_DIR/dpkg-upgrade.log
    journal_mark
    in_ct dpkg -i "/root/debs-next/libnembra1_${next_version}_$arch.deb" \
        "/root/debs-next/vesk_${next_version}_$arch.deb" >"$log" 2>&1 || cat "$log"
    check "upgrade to $next_version: dpkg -i, the PC served on" after_restart upgrade
    restarts=$((restarts + 1))
    check "upgrade: installed $next_version" \
        same "$(in_ct dpkg-query -W -f='${Version}' vesk)" "$next_version"
    check "upgrade: vesk.socket never stopped" \
        same "$(journal --after-cursor="$mark_cursor" -u vesk.socket | grep -c -E '^(Closed|Stopping) vesk.socket' || true)" 0
    check "upgrade: the service drop-in's address list said to no longer limit the port" \
        grep -q -F "vesk.service.d/ no longer limit port 7878" "$log"
    in_ct rm "$old_dropin"
    in_ct systemctl daemon-reload
    # A crash between two of the PC's commands: the loop sends the SIGKILL itself.
    in_ct sh -c "echo $main_pid >/run/pc-loop.kill.new && mv /run/pc-loop.kill.new /run/pc-loop.kill"
    check "SIGKILL: restarted, the PC served on" after_restart SIGKILL
    restarts=$((restarts + 1))
    in_ct systemctl stop check-pc-loop.service
    local counts sent answered refused lost
    counts=$(pc_counts)
    read -r _ sent _ answered _ refused _ lost <<<"${counts:-sent 0 answered 0 refused 0 lost 0}"
    echo "restarts: $restarts, PC commands sent $sent, answered $answered, refused $refused"
    echo "     $((SECONDS - start)) s; lost (cut off, wrong or no answer in 30 s): $lost"
    check "restart loop: every PC command answered, none refused" \
        same "$sent $refused $lost" "$answered 0 0"
    kept_session_latency
}
# From a kept session's start to its powerup: the new vesk's exec (systemd's timestamp)
# to the adapter's journal line, both on the boot's monotonic clock, in a restart with no
# PC traffic.
kept_session_latency() {
    local up_before started up
    up_before=$(count_lines "$adapter" "call powerup")
    in_ct systemctl restart vesk.service || true
    if ! wait_for 20 eval '[ "$(count_lines "$adapter" "call powerup")" -gt "$up_before" ]'; then
        check "kept session: powered up after a quiet restart" false
        return
    fi
    started=$(unit_property ExecMainStartTimestampMonotonic)
    up=$(in_ct journalctl -u "$adapter" -o short-monotonic --no-pager |
         sed -n 's/^\[ *\([0-9.]*\)\].* call powerup$/\1/p' | tail -n 1)
    up=$(awk -v t="$up" 'BEGIN {printf "%.0f", t * 1e6}')
    awk -v s="$started" -v u="$up" \
        'BEGIN {printf "kept session: powerup %.1f ms after vesk'"'"'s start (systemctl restart vesk)\n", (u - s) / 1000}'
}

# ---- the port taken before vesk starts: the port part of the status line
check_port_status() {
    # With the port taken vesk.socket cannot listen; vesk starts all the same and binds
    # the port itself, retrying, as when it is run by hand.
    in_ct systemctl stop vesk.socket vesk.service
    run_unit check-port-holder systemd-socket-activate -l 0.0.0.0:7878 /bin/true
    check "port 7878 taken by another program" \
        wait_for 10 has_line check-port-holder "Listening on 0.0.0.0:7878"
    in_ct systemctl start --no-block vesk.service
    check "status: port taken before start, port 7878 busy, retrying" \
        status_shows 30 "port 7878 busy, retrying"
    check "port taken: vesk.socket failed, vesk started without it" \
        same "$(in_ct systemctl is-active vesk.socket) $(in_ct systemctl is-active vesk.service)" \
             "failed active"
    in_ct systemctl stop check-port-holder.service
    check "status: port freed, port 7878 listening" status_shows 60 "port 7878 listening"
    check "vesk active with the port" wait_for 30 vesk_active
    check "the freed port answers" same "$(pc ping)" '256 bytes: "pong\n" + 251 NUL'
    in_ct systemctl stop vesk.service 2>/dev/null
}

# ---- purge
check_purge() {
    in_ct dpkg --purge vesk libnembra1 >"$RUN_DIR/dpkg-purge.log" 2>&1 ||
        { cat "$RUN_DIR/dpkg-purge.log"; fails=$((fails + 1)); }
    local f
    for f in /usr/sbin/vesk /usr/bin/pc-client /lib/systemd/system/vesk.service \
             /lib/systemd/system/vesk.socket /etc/systemd/system/sockets.target.wants/vesk.socket \
             /var/lib/systemd/deb-systemd-helper-enabled/vesk.socket.dsh-also \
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
    journal -u "$adapter" | tail -n 15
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
check_restart_loop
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
