#!/usr/bin/env bash
# The demo's body, run by scripts/demo.sh inside the private namespaces.
set -euo pipefail
ROOT=$1
HOST_PID=$2
B=$ROOT/build
RUN=/tmp/vesk-demo
rm -rf "$RUN"
mkdir -p "$RUN/work"

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# Tags every line of a peer's output with its name.
tagged() { sed -u "s/^/[$1] /"; }
pause() { sleep "${DEMO_PAUSE:-1}"; }

"$B/tests/syslog-tail" /dev/log | tagged syslog &

say "private system bus and simulated GNSS adapter"
dbus-daemon --config-file="$ROOT/sim/dbus/system-bus.conf" \
    --address="unix:path=$RUN/system_bus_socket" --nofork --nosyslog 2>"$RUN/dbus.log" &
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$RUN/system_bus_socket"
for _ in $(seq 50); do [ -S "$RUN/system_bus_socket" ] && break; sleep 0.1; done
mkfifo "$RUN/adapter.in"
"$B/sim/gnss-adapter-sim" <"$RUN/adapter.in" | tagged adapter &
exec 3>"$RUN/adapter.in"
pause

say "starting vesk in $RUN/work"
(cd "$RUN/work" && exec "$B/vesk") > >(tagged "vesk stdout") &
VESK=$!
pause

say "vesk is running. To talk to it from another terminal, enter the demo's namespaces:"
cat <<HELP
  sudo nsenter -t $HOST_PID -n -m sh                       # a shell beside vesk
  ...then, in that shell:
  DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS dbus-send --system --print-reply \\
      --dest=com.zelvori.gnssadapter / com.zelvori.GnssAdapter.powerup
HELP

if [ -t 0 ]; then
    say "press Enter to stop vesk with SIGINT"
    read -r _
fi

say "SIGINT: vesk powers the receiver down and exits"
kill -INT "$VESK"
set +e
wait "$VESK"
echo "vesk exit status: $?"
sleep 0.3
