#!/usr/bin/env bash
# Every test: the unit and process tests, the sanitizer build, the fuzz targets for a bounded
# time, the interoperability test with a real MCP client, and the Debian package and release
# tarballs as users get them. Usage: scripts/test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
jobs=$(nproc)
cmake_flags=(-DHALVOREN_TESTS=ON)
[ "${CI:-}" = true ] && cmake_flags+=(-DHALVOREN_WERROR=ON)

scripts/install_deps.sh test

echo "== build and test ($build_dir)"
cmake -S . -B "$build_dir" "${cmake_flags[@]}"
cmake --build "$build_dir" -j "$jobs"
(cd "$build_dir" && ctest --output-on-failure -j "$jobs")

for step in scripts/test_sanitizers.sh scripts/test_fuzz.sh scripts/test_memcheck.sh \
            tests/interop/run.sh scripts/test_package.sh; do
  if [ -x "$step" ]; then
    echo "== $step"
    "$step" "$build_dir"
  fi
done
echo "== all tests passed"
