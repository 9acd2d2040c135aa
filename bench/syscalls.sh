#!/usr/bin/env bash
# The system calls per fix of vesk and of the bench's minimal client (vesk-floor-feed),
# each under `strace -c -f` over the same feed: GPGGA and GPRMC alternating, one pair per
# second of fix, replayed in a burst by gnss-receiver-sim into Debian's gpsd, in the test
# namespaces (root). Prints strace's table for each and the calls per fix of each kind.
# Usage: sudo bash bench/syscalls.sh [FIXES]   (default 20000)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}" strace python3
fixes=${1:-20000}
test_tree "$ROOT/build" >/dev/null
B=$ROOT/build
out=$(mktemp -d /tmp/vesk-syscalls-XXXXXX)
python3 - "$fixes" >"$out/feed.nmea" <<'PY'
import sys
def line(body):
    c = 0
    for ch in body:
        c ^= ord(ch)
    return "$%s*%02X" % (body, c)
for n in range(int(sys.argv[1])):
    t = "%02d%02d%02d.00" % (n // 3600 % 24, n // 60 % 60, n % 60)
    lat = "48%02d.%03d" % (n // 1000 % 60, n % 1000)
    print(line("GPGGA,%s,%s,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,," % (t, lat)))
    print(line("GPRMC,%s,A,%s,N,01131.000,E,0.1,84.4,230394,,,A" % (t, lat)))
PY

# One subject in the namespaces: gpsd on the replayed feed, the subject under strace,
# stopped with SIGINT once its stdout has stopped growing.
cat >"$out/one.sh" <<'SH'
set -u
B=$1 W=$2 subject=$3 fixes=$4
mkdir -p "$W"
"$B/tests/syslog-tail" /dev/log >/dev/null &
mkfifo "$W/ctl"
"$B/sim/gnss-receiver-sim" --burst --hold --rate 10 --replay "$W/../feed.nmea" \
    --epochs "$fixes" <"$W/ctl" >"$W/sim.out" &
exec 3>"$W/ctl"
until [ -e /dev/gnsspty0 ]; do sleep 0.05; done
gpsd -N -n -b -F "$W/gpsd.sock" /dev/gnsspty0 2>/dev/null &
until (exec 4<>/dev/tcp/127.0.0.1/2947) 2>/dev/null; do sleep 0.05; done
cd "$W"
strace -c -f -o "$W/strace.txt" "$subject" >"$W/stdout.txt" &
tracer=$!
until [ -s "$W/stdout.txt" ] || [ "$(grep -c . "$W/sim.out")" -gt 0 ]; do sleep 0.1; done
sleep 1
echo go >&3
until grep -q done "$W/sim.out"; do sleep 0.2; done
prev=-1 cur=0
while [ "$cur" != "$prev" ]; do prev=$cur; sleep 2; cur=$(wc -l <"$W/stdout.txt"); done
kill -INT $(pgrep -P $tracer) 2>/dev/null
wait $tracer
wc -l <"$W/test.txt" >"$W/lines"
kill $(jobs -p) 2>/dev/null
SH

for subject in vesk floor; do
    bin=$B/vesk
    [ $subject = floor ] && bin=$B/bench/vesk-floor-feed
    "$B/tests/vesk-sandbox" bash "$out/one.sh" "$B" "$out/$subject" "$bin" "$fixes"
    lines=$(cat "$out/$subject/lines")
    echo "== $subject: $lines position lines"
    awk -v n="$lines" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $4 >= n / 10 {
        printf "  %-12s %8d calls  %.2f per fix\n", $NF, $4, $4 / n }' "$out/$subject/strace.txt"
done
echo "strace tables: $out/*/strace.txt"
