#!/usr/bin/env bash
# Builds the release tarballs in DIST_DIR: halvoren_mcp_shim-VERSION-ARCH-linux-gnu.tar.gz for
# x86_64 and aarch64 (on an x86_64 host the second is cross-built with Debian's cross compiler;
# an aarch64 host builds its own alone and says so: scripts/release_arches.sh), each one
# directory holding the static, hardened, stripped binary, the man page, README.md, clients.md
# and LICENSE, and SHA256SUMS over them. Two runs on the same commit give byte-identical tarballs: time stamps
# come from the commit, owners, modes and order in the archive are fixed, and no build path
# reaches a binary. Each binary must print its version (a cross-built one under qemu), and its
# link must not warn about name-service functions.
# Usage: scripts/release.sh [DIST_DIR [WORK_DIR]]   (defaults: dist, build-release)
#   RELEASE_ARCHES  the architectures to build instead, e.g. "x86_64"
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
dist=${1:-dist}
work=${2:-build-release}
arches=${RELEASE_ARCHES:-}
if [ -z "$arches" ]; then
  while read -r arch what reason; do
    if [ "$what" = build ]; then
      arches+=" $arch"
    else
      echo "== $arch: skipped, $reason"
    fi
  done < <(scripts/release_arches.sh)
fi
if [ -z "${arches// /}" ]; then
  echo "release: this host builds no release tarball (scripts/release_arches.sh)" >&2
  exit 1
fi

# Every time stamp is the commit's (outside a git tree, debian/changelog's date).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null ||
    date -d "$(sed -n 's/^ -- .*>  //p' debian/changelog | head -n 1)" +%s)
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
umask 022

mkdir -p "$dist"
tarballs=()
for arch in $arches; do
  build="$work/$arch"
  echo "== $arch: building in $build"
  mkdir -p "$build"
  scripts/configure_release.sh "$arch" "$build" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
  # A fresh link each time, so that its log is there to read.
  rm -f "$build/halvoren_mcp_shim"
  cmake --build "$build" -j "$(nproc)" --target halvoren_mcp_shim >"$build/build.log" 2>&1 ||
    { cat "$build/build.log"; exit 1; }
  # A static program that called a name-service function (getpwnam, getaddrinfo...) would load
  # glibc's modules at run time; the linker warns about each.
  if grep -i 'statically linked applications requires at runtime' "$build/build.log"; then
    echo "release: the static link of $arch uses name-service functions" >&2
    exit 1
  fi

  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  name="halvoren_mcp_shim-$version-$arch-linux-gnu"
  stage="$work/stage/$name"
  rm -rf "$work/stage"
  mkdir -p "$stage"
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  "$strip" --strip-all -o "$stage/halvoren_mcp_shim" "$build/halvoren_mcp_shim"
  cp "$build/halvoren_mcp_shim.1" README.md docs/clients.md LICENSE "$stage/"
  chmod 0755 "$stage/halvoren_mcp_shim"
  chmod 0644 "$stage/halvoren_mcp_shim.1" "$stage/README.md" "$stage/clients.md" "$stage/LICENSE"

  # The smoke test: the stripped binary runs and names the version it was built as.
  runner=()
  [ "$arch" = "$(uname -m)" ] || runner=("qemu-$arch")
  said=$("${runner[@]}" "$stage/halvoren_mcp_shim" --halvoren-version)
  if [ "$said" != "halvoren_mcp_shim $version" ]; then
    echo "release: the $arch binary says \"$said\", expected \"halvoren_mcp_shim $version\"" >&2
    exit 1
  fi

  tarball="$name.tar.gz"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --format=gnu -C "$work/stage" -cf - "$name" | gzip -9 -n >"$dist/$tarball"
  tarballs+=("$tarball")
  echo "   $dist/$tarball: $said, $(stat -c %s "$stage/halvoren_mcp_shim") bytes"
done

(cd "$dist" && sha256sum "${tarballs[@]}" >SHA256SUMS)
echo "== $dist/SHA256SUMS"
cat "$dist/SHA256SUMS"
