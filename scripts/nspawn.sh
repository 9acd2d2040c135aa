# Sourced by scripts/check-package.sh: a minimal Debian 12 root booted under systemd-nspawn,
# with systemd as its PID 1, private network, and commands run inside through nsenter.
# This machine runs no systemd of its own, so the container neither registers with
# machined nor asks for a scope unit.

# The cached roots, one per architecture: made once by debootstrap (from the mirror apt
# uses here), then only read. logrotate is in them because the vesk package recommends it
# (a board's apt installs it) and the check rotates the position log with it.
CACHE_DIR=${VESK_TEST_CACHE:-/var/cache/vesk-test}
ROOT_SUITE=bookworm
ROOT_INCLUDE=systemd,systemd-sysv,dbus,libnss-systemd,logrotate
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

# Prints the cached root of ARCH (amd64 or arm64), making it first when it is missing. A
# half-made root never stands in the cache: it is made beside it and moved in place when
# complete. The arm64 root is unpacked here (debootstrap --foreign, which runs nothing of
# it) and configured under emulation, in the emulation namespace (emu_start).
cached_root() {
    local arch=$1
    local root=$CACHE_DIR/$ROOT_SUITE-$arch-$(echo "$ROOT_INCLUDE" | md5sum | cut -c1-8)
    mkdir -p "$CACHE_DIR"
    (
        flock 9
        [ -e "$root/.complete" ] && exit 0
        local mirror log=$CACHE_DIR/debootstrap-$arch.log
        mirror=$(apt_mirror) || { echo "no $ROOT_SUITE mirror in apt's sources" >&2; exit 1; }
        echo "== debootstrap $ROOT_SUITE $arch (once; cached in $root)" >&2
        rm -rf "$root.new"
        local opts=(--variant=minbase --include="$ROOT_INCLUDE" --arch="$arch")
        [ "$arch" = "$(dpkg --print-architecture)" ] || opts+=(--foreign)
        debootstrap "${opts[@]}" "$ROOT_SUITE" "$root.new" "$mirror" >"$log" 2>&1 ||
            { tail -n 20 "$log" >&2; exit 1; }
        if [ -e "$root.new/debootstrap/debootstrap" ]; then
            # container=lxc: device nodes cannot be made in a user namespace; the first
            # stage made them already.
            local rc=0
            emu_start || exit 1
            emu_run env container=lxc chroot "$root.new" \
                /debootstrap/debootstrap --second-stage >>"$log" 2>&1 || rc=$?
            emu_stop
            [ $rc -eq 0 ] || { tail -n 20 "$log" >&2; exit 1; }
        fi
        touch "$root.new/.complete"
        rm -rf "$root"
        mv "$root.new" "$root"
    ) 9>"$CACHE_DIR/.lock" || return 1
    echo "$root"
}

# The emulation namespace: a user namespace of this script's own (IDs 0-65535 mapped to
# themselves, so the root's files keep their owners) with a mount namespace, where
# binfmt_misc is mounted and runs AArch64 programs through qemu-aarch64-static. The
# kernel keeps one binfmt_misc per user namespace and a namespace without one uses its
# parent's, so the machine's own (which may have no entry at all) is untouched, and
# everything started in this namespace, a booted container included, runs arm64 programs.
# The F flag opens the emulator now, so it need not exist inside the arm64 root.
# Sets EMU_NS, the pid of the process that holds the namespaces.
EMU_MAGIC='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
EMU_MASK='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
emu_start() {
    unshare --user --mount --propagation private sleep infinity &
    EMU_NS=$!
    local end=$((SECONDS + 60))
    while [ "$(readlink "/proc/$EMU_NS/ns/user")" = "$(readlink /proc/self/ns/user)" ] &&
          [ $SECONDS -lt $end ]; do
        sleep 0.05
    done
    # A map of the whole 32-bit range is refused here; Debian's IDs all lie below 65536.
    echo "0 0 65536" >"/proc/$EMU_NS/uid_map" &&
        echo "0 0 65536" >"/proc/$EMU_NS/gid_map" &&
        emu_run mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
        emu_run sh -c "echo ':qemu-aarch64:M::$EMU_MAGIC:$EMU_MASK:/usr/bin/qemu-aarch64-static:FPC' \
            >/proc/sys/fs/binfmt_misc/register" ||
        { echo "cannot register the arm64 emulator in a user namespace" >&2; emu_stop; return 1; }
}
emu_run() { nsenter --target "$EMU_NS" --user --mount "$@"; }
emu_stop() {
    [ -n "${EMU_NS:-}" ] || return 0
    kill "$EMU_NS" 2>/dev/null || true
    wait "$EMU_NS" 2>/dev/null || true
    EMU_NS=
}

# A writable view of the cached root for one run: an overlay in RUN_DIR/root, mounted in
# the emulation namespace when there is one (EMU_NS set): systemd-nspawn there cannot move
# a mount made outside it. Files put in RUN_DIR/upper before are part of the view; a
# directory made there takes the mode and owner of the root's own. Sets CT_ROOT.
overlay_root() {
    local lower=$1 d
    mkdir -p "$RUN_DIR/upper" "$RUN_DIR/work" "$RUN_DIR/root"
    (cd "$RUN_DIR/upper" && find . -mindepth 1 -type d) | while read -r d; do
        [ -d "$lower/$d" ] || continue
        chmod --reference="$lower/$d" "$RUN_DIR/upper/$d"
        chown --reference="$lower/$d" "$RUN_DIR/upper/$d"
    done
    # In a user namespace overlayfs keeps its notes in user.* attributes (userxattr), and
    # only so can it rename a directory of the lower root, as dpkg does.
    local wrap=() opts=
    [ -z "${EMU_NS:-}" ] || { wrap=(emu_run); opts=,userxattr; }
    "${wrap[@]}" mount -t overlay overlay \
        -o "lowerdir=$lower,upperdir=$RUN_DIR/upper,workdir=$RUN_DIR/work$opts" "$RUN_DIR/root"
    CT_ROOT=$RUN_DIR/root
}

# Boots CT_ROOT and waits until its systemd has finished starting up; an arm64 root boots
# in the emulation namespace (EMU_NS set). Sets CT_NSPAWN (systemd-nspawn's pid) and
# CT_PID (the container's PID 1, as seen from here).
boot_container() {
    local wrap=()
    [ -z "${EMU_NS:-}" ] || wrap=(nsenter --target "$EMU_NS" --user --mount)
    # CAP_BPF and the bpf() call, which systemd-nspawn withholds by default, let the
    # container's systemd attach the IPAddressDeny=/IPAddressAllow= filters of a unit.
    "${wrap[@]}" systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
        --capability=CAP_BPF --system-call-filter=bpf \
        --console=pipe --machine=vesk-check -D "$CT_ROOT" \
        </dev/null >"$RUN_DIR/console.log" 2>&1 &
    CT_NSPAWN=$!
    CT_PID=
    # The limits are wide, for an emulated systemd on a busy machine; each wait ends as
    # soon as its step is done.
    local p end=$((SECONDS + 60))
    while [ -z "$CT_PID" ] && [ $SECONDS -lt $end ] && kill -0 "$CT_NSPAWN" 2>/dev/null; do
        for p in $(cat /proc/"$CT_NSPAWN"/task/*/children 2>/dev/null); do
            if is_pid_ns_init "$p"; then
                CT_PID=$p
            fi
        done
        [ -n "$CT_PID" ] || sleep 0.1
    done
    [ -n "$CT_PID" ] || { cat "$RUN_DIR/console.log" >&2; return 1; }
    # systemctl needs PID 1's private socket, which appears a moment after the boot begins;
    # until the boot is done, is-system-running may also fail to reach it, so it is asked
    # again.
    local state=
    end=$((SECONDS + 240))
    while [ $SECONDS -lt $end ]; do
        if in_ct test -S /run/systemd/private; then
            state=$(in_ct timeout $((end - SECONDS + 1)) systemctl is-system-running --wait 2>&1) ||
                true
            case $state in
            running|degraded) return 0 ;;
            # The boot's own verdict, not a refusal.
            maintenance|stopping|offline) break ;;
            esac
        fi
        kill -0 "$CT_NSPAWN" 2>/dev/null || break
        sleep 0.5
    done
    echo "container did not boot: ${state:-no systemd socket}" >&2
    tail -n 40 "$RUN_DIR/console.log" >&2
    return 1
}

# Runs a command inside the container as root, with a clean environment.
# In an arm64 container, in its user namespace too, whose binfmt_misc runs its programs.
in_ct() {
    local userns=()
    [ -z "${EMU_NS:-}" ] || userns=(--user)
    nsenter --target "$CT_PID" "${userns[@]}" --mount --uts --ipc --net --pid --root --wd=/ \
        env -i -C / PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 "$@"
}

# Whether process PID is the init (PID 1) of a PID namespace of its own.
is_pid_ns_init() {
    awk '$1 == "NSpid:" && $NF == 1 {found = 1} END {exit !found}' /proc/"$1"/status \
        2>/dev/null
}

# Waits up to TENTHS tenths of a second for process PID to end.
wait_gone() {
    local i
    for i in $(seq "$2"); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
}

# Shuts the container down (systemd-nspawn turns SIGTERM into an orderly shutdown), leaves
# the emulation namespace, then removes the run's overlay.
stop_container() {
    if [ -n "${CT_NSPAWN:-}" ] && kill -0 "$CT_NSPAWN" 2>/dev/null; then
        kill -TERM "$CT_NSPAWN" 2>/dev/null || true
        wait_gone "$CT_NSPAWN" 100
        kill -KILL "$CT_NSPAWN" 2>/dev/null || true
        wait "$CT_NSPAWN" 2>/dev/null || true
    fi
    CT_NSPAWN=
    # An emulated systemd may not finish its shutdown, and outlives a killed
    # systemd-nspawn: killing the container's PID 1 ends every process of its PID
    # namespace. Only while that pid is still the container's init, not a reused one.
    if [ -n "${CT_PID:-}" ] && is_pid_ns_init "$CT_PID"; then
        kill -KILL "$CT_PID" 2>/dev/null || true
        wait_gone "$CT_PID" 50
    fi
    CT_PID=
    emu_stop
    if [ -n "${RUN_DIR:-}" ]; then
        mountpoint -q "$RUN_DIR/root" && umount "$RUN_DIR/root"
        rm -rf "$RUN_DIR"
    fi
}
