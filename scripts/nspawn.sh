# Sourced by scripts/check-package.sh: a minimal Debian 12 root booted under systemd-nspawn,
# with systemd as its PID 1, private network, and commands run inside through nsenter.
# This machine runs no systemd of its own, so the container neither registers with
# machined nor asks for a scope unit.

# The cached root: made once by debootstrap (from the mirror apt uses here), then only read.
CACHE_DIR=${VESK_TEST_CACHE:-/var/cache/vesk-test}
ROOT_SUITE=bookworm
ROOT_INCLUDE=systemd,systemd-sysv,dbus,libnss-systemd

# The first mirror of this machine's apt sources that serves ROOT_SUITE, one-line
# (sources.list) or deb822 (*.sources) format.
apt_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
          awk -v suite="$ROOT_SUITE" '$1 == "deb" {
              for (i = 2; i < NF; i++) if ($i ~ /^[a-z]+:\/\// && $(i + 1) == suite) {
                  print $i; exit } }')
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
              awk -v RS= -v suite="$ROOT_SUITE" '{
                  u = ""; s = 0; d = 0; n = split($0, l, "\n")
                  for (i = 1; i <= n; i++) {
                      if (l[i] ~ /^URIs:/) { split(l[i], a, " "); u = a[2] }
                      if (l[i] ~ /^Types:/ && l[i] ~ /[ \t]deb([ \t]|$)/) d = 1
                      if (l[i] ~ /^Suites:/ && l[i] ~ ("[ \t]" suite "([ \t]|$)")) s = 1
                  }
                  if (u != "" && s && d) { print u; exit } }')
    fi
    [ -n "$uri" ] && echo "$uri"
}

# Prints the cached root's path, making it first when it is missing. A half-made root
# never stands in the cache: it is made beside it and moved in place when complete.
cached_root() {
    local root=$CACHE_DIR/$ROOT_SUITE-$(echo "$ROOT_INCLUDE" | md5sum | cut -c1-8)
    mkdir -p "$CACHE_DIR"
    (
        flock 9
        [ -e "$root/.complete" ] && exit 0
        local mirror
        mirror=$(apt_mirror) || { echo "no $ROOT_SUITE mirror in apt's sources" >&2; exit 1; }
        echo "== debootstrap $ROOT_SUITE (once; cached in $root)" >&2
        rm -rf "$root.new"
        debootstrap --variant=minbase --include="$ROOT_INCLUDE" "$ROOT_SUITE" "$root.new" \
            "$mirror" >"$CACHE_DIR/debootstrap.log" 2>&1 ||
            { tail -n 20 "$CACHE_DIR/debootstrap.log" >&2; exit 1; }
        touch "$root.new/.complete"
        rm -rf "$root"
        mv "$root.new" "$root"
    ) 9>"$CACHE_DIR/.lock" || return 1
    echo "$root"
}

# A writable view of the cached root for one run: an overlay in RUN_DIR/root.
# Sets CT_ROOT.
overlay_root() {
    local lower=$1
    mkdir -p "$RUN_DIR/upper" "$RUN_DIR/work" "$RUN_DIR/root"
    mount -t overlay overlay \
        -o "lowerdir=$lower,upperdir=$RUN_DIR/upper,workdir=$RUN_DIR/work" "$RUN_DIR/root"
    CT_ROOT=$RUN_DIR/root
}

# Boots CT_ROOT and waits until its systemd has finished starting up. Sets CT_NSPAWN
# (systemd-nspawn's pid) and CT_PID (the container's PID 1, as seen from here).
boot_container() {
    systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
        --console=pipe --machine=vesk-check -D "$CT_ROOT" \
        </dev/null >"$RUN_DIR/console.log" 2>&1 &
    CT_NSPAWN=$!
    CT_PID=
    local i p
    for i in $(seq 100); do
        for p in $(cat /proc/"$CT_NSPAWN"/task/*/children 2>/dev/null); do
            if awk '$1 == "NSpid:" && $NF == 1 {found = 1} END {exit !found}' \
                   /proc/"$p"/status 2>/dev/null; then
                CT_PID=$p
            fi
        done
        [ -n "$CT_PID" ] && break
        sleep 0.1
    done
    [ -n "$CT_PID" ] || { cat "$RUN_DIR/console.log" >&2; return 1; }
    # systemctl needs PID 1's private socket, which appears a moment after the boot begins.
    for i in $(seq 100); do
        in_ct test -S /run/systemd/private && break
        sleep 0.1
    done
    local state
    state=$(in_ct timeout 60 systemctl is-system-running --wait 2>&1) || true
    case $state in
    running|degraded) return 0 ;;
    *) echo "container did not boot: $state" >&2; return 1 ;;
    esac
}

# Runs a command inside the container as root, with a clean environment.
in_ct() {
    nsenter --target "$CT_PID" --mount --uts --ipc --net --pid --root --wd=/ \
        env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 "$@"
}

# Shuts the container down (systemd-nspawn turns SIGTERM into an orderly shutdown), then
# removes the run's overlay.
stop_container() {
    if [ -n "${CT_NSPAWN:-}" ] && kill -0 "$CT_NSPAWN" 2>/dev/null; then
        kill -TERM "$CT_NSPAWN" 2>/dev/null || true
        local i
        for i in $(seq 100); do
            kill -0 "$CT_NSPAWN" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$CT_NSPAWN" 2>/dev/null || true
        wait "$CT_NSPAWN" 2>/dev/null || true
    fi
    CT_NSPAWN=
    if [ -n "${RUN_DIR:-}" ]; then
        mountpoint -q "$RUN_DIR/root" && umount "$RUN_DIR/root"
        rm -rf "$RUN_DIR"
    fi
}
