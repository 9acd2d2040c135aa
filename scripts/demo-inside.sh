#!/usr/bin/env bash
# The demo's body, run by scripts/demo.sh inside the private namespaces.
set -euo pipefail
ROOT=$1
HOST_PID=$2
B=$ROOT/build
# A directory of this demo's own (/tmp is shared with the machine, so a shell entered
# from elsewhere sees it too); gone when the demo ends.
RUN=$(mktemp -d /tmp/vesk-demo.XXXXXX)
trap 'rm -rf "$RUN"' EXIT
mkdir -p "$RUN/work"

# With a terminal on both ends the demo waits for Enter, its help on screen; otherwise it
# runs through. Bold only on a terminal.
INTERACTIVE=0
if [ -t 0 ] && [ -t 1 ]; then INTERACTIVE=1; fi
BOLD='' PLAIN=''
if [ -t 1 ]; then BOLD=$'\033[1m' PLAIN=$'\033[0m'; fi

# The feed: what the demo and its peers print goes, in the order it comes, through one
# fifo to $RUN/feed.log and to the screen. "\1hold" stops the screen's part (the help
# then stays in view), "\1show" resumes it; feed.log gets every line.
feed() {
    local line show=1
    while IFS= read -r line; do
        case $line in
        $'\1hold') show=0; continue ;;
        $'\1show') show=1; continue ;;
        "[syslog] NOTICE vesk-demo: "*) continue ;; # the end marker, below
        esac
        printf '%s\n' "$line" >>"$RUN/feed.log"
        [ "$show" -eq 1 ] || continue
        if [[ $line == "== "* ]]; then
            printf '%s%s%s\n' "$BOLD" "$line" "$PLAIN"
        else
            printf '%s\n' "$line"
        fi
    done
}
mkfifo "$RUN/feed"
feed <"$RUN/feed" &
FEED=$!
exec 4>"$RUN/feed"

say() { printf '\n== %s\n' "$*" >&4; }
# Tags every line of a peer's output with its name; a copy goes to $RUN/NAME.log.
tagged() { tee -a "$RUN/${1// /-}.log" | sed -u "s/^/[$1] /" >&4; }
pause() { sleep "${DEMO_PAUSE:-1}"; }
# The peers, stopped at the end (the adapter ends with its input).
PEERS=()

"$B/tests/syslog-tail" /dev/log > >(tagged syslog) 4>&- &
PEERS+=($!)

say "private system bus and simulated GNSS adapter"
dbus-daemon --config-file="$ROOT/sim/dbus/system-bus.conf" \
    --address="unix:path=$RUN/system_bus_socket" --nofork --nosyslog 2>"$RUN/dbus.log" 4>&- &
PEERS+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$RUN/system_bus_socket"
for _ in $(seq 50); do [ -S "$RUN/system_bus_socket" ] && break; sleep 0.1; done
mkfifo "$RUN/adapter.in"
"$B/sim/gnss-adapter-sim" <"$RUN/adapter.in" > >(tagged adapter) 4>&- &
PEERS+=($!)
exec 3>"$RUN/adapter.in"
pause

say "simulated LCS server on the abstract socket GNSS_LCS_SERVER"
# Its stdin is not the terminal's: Enter belongs to this script.
"$B/sim/lcs-server-sim" </dev/null > >(tagged lcs) 4>&- &
PEERS+=($!)
for _ in $(seq 50); do grep -q '@GNSS_LCS_SERVER$' /proc/net/unix && break; sleep 0.1; done
pause

say "starting vesk in $RUN/work"
# vesk gets descriptors 0-2 only, not the demo's own (such as the adapter's fifo).
start_vesk() {
    local fd
    cd "$RUN/work"
    for fd in /proc/$BASHPID/fd/*; do
        fd=${fd##*/}
        [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
    done
    exec "$B/vesk"
}
start_vesk </dev/null > >(tagged "vesk stdout") &
VESK=$!
# Port 7878 (1EC6) listening.
for _ in $(seq 50); do grep -q ':1EC6 00000000:0000 0A' /proc/net/tcp && break; sleep 0.1; done
# Above 2, vesk holds only sockets of its own (and test.txt while it writes a line).
inherited_fds() {
    local f t
    for f in /proc/"$VESK"/fd/*; do
        [ "${f##*/}" -gt 2 ] || continue
        t=$(readlink "$f") || continue
        case $t in socket:*|anon_inode:*|*/test.txt) ;; *) echo "${f##*/}:$t" ;; esac
    done
}
VESK_EXTRA_FDS=$(inherited_fds)
pause

# The unique name of vesk's signal receiver: the older of its two connections to the bus
# (the other, opened by its first call, is the one its calls share).
vesk_bus_name() {
    local n
    for n in $(dbus-send --system --print-reply --dest=org.freedesktop.DBus \
                   /org/freedesktop/DBus org.freedesktop.DBus.ListNames |
               grep -o '":1\.[0-9]*"' | tr -d '"'); do
        if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
               org.freedesktop.DBus.GetConnectionUnixProcessID string:"$n" 2>/dev/null |
               grep -qw "uint32 $VESK"; then
            echo "$n"
        fi
    done | sort -t. -k2 -n | head -n 1
}

say "NI exchange: the adapter emits ni_notification(7); vesk answers ni_response(7, 1)"
echo "notify 7" >&3
pause

say "a forged ni_notification(66) broadcast by another peer: the bus keeps it from vesk"
dbus-send --system --type=signal / com.zelvori.GnssAdapter.ni_notification int32:66
pause

VESK_BUS_NAME=$(vesk_bus_name)
say "the same sent straight to vesk ($VESK_BUS_NAME): refused, logged with the sender"
dbus-send --system --type=signal --dest="$VESK_BUS_NAME" / \
    com.zelvori.GnssAdapter.ni_notification int32:66
pause

# One PC command on port 7878 and its 256-byte response.
pc() {
    say "PC command: $1"
    "$B/sim/pc-client" "$1" 2>&1 | tagged pc || true
    pause
}
pc StartGPSLocation
pc EndGPSLocation
pc position

say "no gpsd yet: vesk retries after 1 s, 2 s, 4 s ... (see its syslog lines)"
sleep 2

say "simulated GNSS receiver on /dev/gnsspty0 (1 Hz, no fix for the first 8 s)"
"$B/sim/gnss-receiver-sim" --rate 1 --nofix 8 </dev/null > >(tagged receiver) 4>&- &
PEERS+=($!)
for _ in $(seq 50); do [ -e /dev/gnsspty0 ] && break; sleep 0.1; done
ls -l /dev/gnsspty0 >&4

say "Debian's gpsd on it (log in $RUN/gpsd.log); vesk connects at its next attempt"
# Off the private bus: gpsd would publish its fixes there.
env -u DBUS_SYSTEM_BUS_ADDRESS gpsd -N -n -b -F "$RUN/gpsd.sock" /dev/gnsspty0 \
    2>"$RUN/gpsd.log" 4>&- &
PEERS+=($!)
for _ in $(seq 200); do
    [ "$(cat "$RUN/work/test.txt" 2>/dev/null | wc -l)" -ge 4 ] && break
    sleep 0.1
done

say "tail of $RUN/work/test.txt"
tail -n 5 "$RUN/work/test.txt" >&4 || true

# The commands to try by hand, from a shell in the demo's namespaces. README's "A first try
# by hand" shows the same block.
help_text() {
    local sudo=''
    [ -n "${SUDO_USER:-}" ] && sudo='sudo '
    cat <<HELP
== vesk is running. The live feed goes on in $RUN/feed.log; this screen stays.
From another terminal, enter the demo's namespaces:
  ${sudo}nsenter -t $HOST_PID -n -m sh
and in that shell:
  $B/sim/pc-client StartGPSLocation
  $B/sim/pc-client 'echo hello\\r\\n'
  printf 'position' | nc -N 127.0.0.1 7878 | od -c
  echo "notify 8" > $RUN/adapter.in      # the adapter emits an NI notification
  DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS \\
      dbus-send --system --print-reply --dest=com.zelvori.gnssadapter / com.zelvori.GnssAdapter.powerup
  tail -f $RUN/work/test.txt             # the position log
  tail -f $RUN/feed.log                  # what this demo shows: vesk's log, its peers
Besides StartGPSLocation and EndGPSLocation the simulated LCS server knows ping, version,
position and echo TEXT; pc-client decodes C escapes such as \\r\\n.
HELP
}

if [ "$INTERACTIVE" -eq 1 ]; then
    echo >&4
    help_text >&4
    say "press Enter to stop vesk with SIGINT"
    printf '\1hold\n' >&4
    read -r _
    printf '\1show\n' >&4
else
    say "vesk is running; with no terminal the demo goes on at once (at a terminal it waits here, with commands to try)"
fi

say "SIGINT: vesk powers the receiver down and exits"
kill -INT "$VESK"
set +e
wait "$VESK"
status=$?

# vesk's last log lines read by the receiver (a marker logged after them has come through),
# the peers stopped, their last lines through the feed, the feed drained: then the summary.
logger -u /dev/log -t vesk-demo "end of the demo"
for _ in $(seq 50); do grep -q 'vesk-demo: end of the demo' "$RUN/syslog.log" && break; sleep 0.1; done
kill "${PEERS[@]}" 2>/dev/null
exec 3>&-
wait "${PEERS[@]}" 2>/dev/null
exec 4>&-
wait "$FEED"

count() { grep -c -- "$1" "$RUN/$2.log" 2>/dev/null; }
printf '\n%s== summary%s\n' "$BOLD" "$PLAIN"
cat <<SUMMARY
  descriptors vesk inherited:   $(if [ -z "$VESK_EXTRA_FDS" ]; then echo "0-2 only"; else echo "0-2 and" $VESK_EXTRA_FDS; fi)
  PC commands answered:         $(count '^256 bytes:' pc) (StartGPSLocation, EndGPSLocation, position)
  adapter calls:                powerup $(count 'call powerup' adapter), powerdown $(count 'call powerdown' adapter), ni_response $(count 'call ni_response' adapter)
  NI notifications answered:    $(count 'send notification res = 0' syslog)
  forged notifications refused: $(count 'signal_reject_cb, reject' syslog)
  positions in test.txt:        $(wc -l <"$RUN/work/test.txt" 2>/dev/null || echo 0)
  vesk exit status:             $status
SUMMARY
exit 0
