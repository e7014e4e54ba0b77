#!/usr/bin/env bash
# Fails when a place that states the release number states another than project(VERSION) in
# CMakeLists.txt: the binary's --halvoren-version, the man page's title line and the newest entry
# of debian/changelog. (The release tarballs are named from the same CMake version by
# scripts/release.sh, which checks the binary it packs.)
# Usage: scripts/check_versions.sh SOURCE_DIR VERSION SHIM PAGE
set -euo pipefail
source_dir=$1
version=$2
shim=$3
page=$4
faults=0
compare() {  # WHAT EXPECTED GOT
  if [ "$2" != "$3" ]; then
    echo "versions: $1 says \"$3\", expected \"$2\"" >&2
    faults=$((faults + 1))
  fi
}

compare "$shim --halvoren-version" "halvoren_mcp_shim $version" "$("$shim" --halvoren-version)"
compare "the man page's .TH line" "halvoren_mcp_shim $version" \
  "$(sed -n 's/^\.TH [^"]*"\([^"]*\)".*/\1/p' "$page")"
# A native package: its version is the release number itself.
compare "debian/changelog" "$version" \
  "$(sed -n '1s/^halvoren-mcp-shim (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")"

[ "$faults" -eq 0 ] || exit 1
echo "versions: the binary, the man page and debian/changelog all say $version"
