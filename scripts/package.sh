#!/usr/bin/env bash
# Builds the Debian packages with debhelper (debian/) into out/packages/: vesk, libnembra1
# and libnembra-dev, for amd64 (this machine, a native build that runs the unit tests) and
# arm64 (the board, Debian's cross-build, without tests), and the source package (format
# 3.0 (native): a .dsc and one tarball), then checks each with lintian (no error, no
# warning). Each build works on a copy of the source tree in build-pkg-<arch>/, so
# dpkg-buildpackage writes nothing into the tree or beside it.
# Usage: scripts/package.sh [amd64|arm64|source]...   (all three when none is named)
#   PACKAGE_JOBS=N: N make jobs (default: one per core)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BASE_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}"

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64 source)
out=$ROOT/out/packages
mkdir -p "$out"
version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)

# Copies the source tree, less builds, outputs and git, to DIR/vesk, with the modes 644
# and 755 whatever umask the checkout was made under: the source package keeps the modes
# it finds.
copy_source() {
    mkdir -p "$1/vesk"
    tar -C "$ROOT" --exclude='./build*' --exclude=./out --exclude=./.git \
        --mode=u+rw,go=rX -cf - . | tar -C "$1/vesk" -xpf -
}

build_packages() {
    local arch=$1 dir=$ROOT/build-pkg-$1
    local opts=(-b -uc -us -j"${PACKAGE_JOBS:-$(nproc)}")
    case $arch in
    amd64) ;;
    arm64) need_arm64; opts+=(-a arm64 -Pnocheck) ;;
    *) echo "unknown architecture: $arch" >&2; exit 2 ;;
    esac
    echo "== $arch packages"
    rm -rf "$dir"
    copy_source "$dir"
    if ! (cd "$dir/vesk" && dpkg-buildpackage "${opts[@]}") >"$dir/build.log" 2>&1; then
        tail -n 60 "$dir/build.log" >&2
        echo "dpkg-buildpackage failed for $arch: $dir/build.log" >&2
        return 1
    fi
    rm -f "$out"/*_"$arch".deb
    cp "$dir"/*_"$version"_"$arch".deb "$out/"
    ls -l "$dir"/*.deb | awk '{print $5, $NF}'
    echo "== lintian, $arch"
    lintian --fail-on error,warning --info "$dir"/*_"$arch".deb
}

# The source package, as `dpkg-buildpackage -S` makes it from a copy of the tree.
build_source() {
    local dir=$ROOT/build-pkg-source
    echo "== source package"
    rm -rf "$dir"
    copy_source "$dir"
    if ! (cd "$dir/vesk" && dpkg-buildpackage -S -uc -us) >"$dir/build.log" 2>&1; then
        tail -n 60 "$dir/build.log" >&2
        echo "dpkg-buildpackage -S failed: $dir/build.log" >&2
        return 1
    fi
    rm -f "$out"/*.dsc "$out"/*.tar.xz
    cp "$dir"/vesk_"$version".dsc "$dir"/vesk_"$version".tar.xz "$out/"
    ls -l "$dir"/*.dsc "$dir"/*.tar.xz | awk '{print $5, $NF}'
    echo "== lintian, source"
    lintian --fail-on error,warning --info "$dir"/vesk_"$version".dsc
}

for arch in "${archs[@]}"; do
    if [ "$arch" = source ]; then build_source; else build_packages "$arch"; fi
done
