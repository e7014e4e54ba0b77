#!/usr/bin/env bash
# Says which release tarballs this host builds, one line per architecture: "ARCH build", or
# "ARCH skip REASON". The release build crosses in one direction only, from x86_64 to aarch64
# (cmake/aarch64-linux-gnu.cmake, the result run under qemu-aarch64), so an x86_64 host builds
# both tarballs and an aarch64 host its own alone. scripts/release.sh, scripts/test_package.sh
# and scripts/install_deps.sh follow it.
#   HALVOREN_HOST_ARCH  the host as `uname -m` names it, instead of asking uname: to see on this
#                       machine what another host would do (HALVOREN_HOST_ARCH=aarch64 make release).
#                       It decides only which tarballs are built; how each is built and run
#                       (natively, or cross and under qemu) still follows the real machine.
# Usage: scripts/release_arches.sh
set -euo pipefail
host=${HALVOREN_HOST_ARCH:-$(uname -m)}
case $host in
  x86_64)
    echo "x86_64 build"
    echo "aarch64 build" ;;
  aarch64)
    echo "x86_64 skip an aarch64 host has no cross build to x86_64"
    echo "aarch64 build" ;;
  *)
    echo "x86_64 skip a $host host has no cross build to x86_64"
    echo "aarch64 skip a $host host has no cross build to aarch64" ;;
esac
