#!/usr/bin/env bash
# Builds the Debian package halvoren-mcp-shim (dpkg-buildpackage -us -uc -b, which runs the tests
# unless DEB_BUILD_OPTIONS holds nocheck) from a copy of the source tree in WORK_DIR, so that
# nothing is written outside the tree, and puts the .deb in DIST_DIR.
# Usage: scripts/package.sh [DIST_DIR [WORK_DIR]]   (defaults: dist, build-package)
# The build's log stays in WORK_DIR/build.log.
set -euo pipefail
# Whatever stops the script says where: never an exit status without a word.
trap 'echo "package: failed with status $? at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
source scripts/need.sh
need package dpkg-buildpackage
dist=${1:-dist}
work=${2:-build-package}

rm -rf "$work"
source_copy="$work/src/halvoren-mcp-shim"
mkdir -p "$source_copy" "$dist"
# The files of the tree as git knows them, edits included (a file deleted but not yet committed
# stays out); no build directory comes along.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      if [ -e "$file" ]; then printf '%s\0' "$file"; fi
    done |
    tar --null -T - -cf - | tar -xf - -C "$source_copy"
else
  tar --exclude='./build*' --exclude=./dist --exclude="./$work" -cf - . |
    tar -xf - -C "$source_copy"
fi

echo "== dpkg-buildpackage in $source_copy (log: $work/build.log)"
if ! (cd "$source_copy" && dpkg-buildpackage -us -uc -b -Jauto) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "package: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
  exit 1
fi
debs=("$work"/src/halvoren-mcp-shim_*.deb)
mv "${debs[@]}" "$dist/"
for deb in "${debs[@]}"; do echo "$dist/$(basename "$deb")"; done
