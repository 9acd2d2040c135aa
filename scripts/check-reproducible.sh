#!/usr/bin/env bash
# Builds the Debian packages a second time and compares every file with the first build's
# in out/packages/, byte for byte: every .deb of amd64 and arm64 and the source package.
# The second build runs the same commands (scripts/package.sh) in another checkout of the
# tree, deeper and at a path of another length, made and built under another umask, in
# another time zone and locale, with one make job instead of one per core, and without
# the unit tests (a package built with nocheck must be the same package).
#
# A file that differs, or is made by one build only, fails the check; for a .deb or the
# source tarball the check shows which of its files differ (their sums, modes, sizes).
# Usage: scripts/check-reproducible.sh [--reuse]
#   --reuse: out/packages/ holds this tree's packages already (as test.sh's
#            debian-packages stage leaves them); otherwise scripts/package.sh makes them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}"

case ${1:-} in
--reuse) ;;
"") bash "$ROOT/scripts/package.sh" ;;
*) echo "usage: scripts/check-reproducible.sh [--reuse]" >&2; exit 2 ;;
esac

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
first=$ROOT/out/packages
# What each build made: the packages of this version, for both architectures, and the
# source package.
made() {
    (cd "$1" && ls -1 -- *_"$version"_amd64.deb *_"$version"_arm64.deb \
        vesk_"$version".dsc vesk_"$version".tar.xz 2>/dev/null) || true
}
[ -n "$(made "$first")" ] || { echo "no packages in $first" >&2; exit 1; }

# The second build's settings, each unlike this shell's.
other_umask=0002
[ "$(umask)" = 0002 ] && other_umask=0022
other_locale=C.UTF-8
[ "${LC_ALL:-${LANG:-C}}" = C.UTF-8 ] && other_locale=C
# A POSIX zone, so that it needs no tzdata: UTC+13:45.
other_tz=REPRO-13:45

base=$ROOT/build-repro
rm -rf "$base"
mkdir -p "$base"
echo "== second build: umask $other_umask, TZ=$other_tz, LC_ALL=$other_locale, 1 job, nocheck"
umask "$other_umask"
export TZ=$other_tz LC_ALL=$other_locale PACKAGE_JOBS=1 DEB_BUILD_OPTIONS=nocheck
# The three builds side by side, each with its one job, each in a checkout of its own
# (a build in a tree changes the tree's top directory while another copies it).
checkout_of() { echo "$base/$1/another/checkout/of/vesk"; }
pids=() parts=(amd64 arm64 source)
for part in "${parts[@]}"; do
    dir=$(checkout_of "$part")
    mkdir -p "$dir"
    # As a checkout under that umask has them: 0666 and 0777 less the umask.
    tar -C "$ROOT" --exclude='./build*' --exclude=./out --exclude=./.git --mode=a+rwX \
        -cf - . | tar -C "$dir" --no-same-permissions -xf -
    echo "   $part: $dir"
    bash "$dir/scripts/package.sh" "$part" >"$base/$part.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!parts[@]}"; do
    wait "${pids[$i]}" && continue
    tail -n 40 "$base/${parts[$i]}.log"
    echo "the second ${parts[$i]} build failed: $base/${parts[$i]}.log" >&2
    failed=1
done
[ "$failed" -eq 0 ] || exit 1
second=$base/second
mkdir -p "$second"
for part in "${parts[@]}"; do
    cp "$(checkout_of "$part")"/out/packages/* "$second/"
done

# For a .deb that differs: where, in its control fields, its files' sums and its listing.
show_deb_difference() {
    diff <(dpkg-deb --field "$1") <(dpkg-deb --field "$2") | sed 's/^/     /' || true
    diff <(dpkg-deb --info "$1" md5sums) <(dpkg-deb --info "$2" md5sums) | sed 's/^/     /' || true
    diff <(dpkg-deb --contents "$1") <(dpkg-deb --contents "$2") | sed 's/^/     /' || true
}

same=0 differ=0
names=$( (made "$first"; made "$second") | sort -u)
for f in $names; do
    if [ ! -e "$first/$f" ] || [ ! -e "$second/$f" ]; then
        echo "DIFFERS $f: made by one build only"
        differ=$((differ + 1))
    elif cmp -s "$first/$f" "$second/$f"; then
        echo "same    $f"
        same=$((same + 1))
    else
        echo "DIFFERS $f"
        case $f in
        *.deb) show_deb_difference "$first/$f" "$second/$f" ;;
        *.tar.xz) diff <(tar -tvJf "$first/$f") <(tar -tvJf "$second/$f") | sed 's/^/     /' || true ;;
        esac
        echo "     diffoscope $first/$f $second/$f   shows every difference"
        differ=$((differ + 1))
    fi
done
echo "reproducible: $same of $((same + differ)) files the same"
[ "$differ" -eq 0 ]
