#!/usr/bin/env bash
# Configures BUILD_DIR for the release build of ARCH (x86_64 or aarch64, the second cross-built
# with cmake/aarch64-linux-gnu.cmake unless this machine is one): Release at -O2, linked as a
# static PIE with the hardening of HALVOREN_HARDENED, no tests, the source path mapped to ".".
# scripts/release.sh builds the tarballs this way; so is the release build benchmarked:
#   scripts/configure_release.sh x86_64 build-bench-release && bench/run.sh build-bench-release
# Usage: scripts/configure_release.sh ARCH BUILD_DIR [more cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
need build cmake
arch=$1
build=$2
shift 2
args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
      -DHALVOREN_STATIC=ON -DHALVOREN_HARDENED=ON -DHALVOREN_TESTS=OFF
      "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$(pwd)=."
      "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--build-id=sha1")
[ "${CI:-}" = true ] && args+=(-DHALVOREN_WERROR=ON)
case $arch in
  "$(uname -m)") ;;
  aarch64) args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake) ;;
  *) echo "configure_release: cannot build for $arch on $(uname -m)" >&2; exit 2 ;;
esac
cmake -S . -B "$build" "${args[@]}" "$@"
