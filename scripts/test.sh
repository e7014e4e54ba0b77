#!/usr/bin/env bash
# Every test: the unit and process tests, the sanitizer build, the fuzz targets for a bounded
# time, the interoperability tests with real MCP clients, and the Debian package and release
# tarballs as users get them.
# Usage: scripts/test.sh [--ctest-only] BUILD_DIR
#   --ctest-only  only the build and the CTest suite (no sanitizer, fuzz, memcheck, npm or
#                 packaging steps)
set -euo pipefail
cd "$(dirname "$0")/.."
ctest_only=false
if [ "${1:-}" = --ctest-only ]; then
  ctest_only=true
  shift
fi
build_dir=${1:-build}
jobs=$(nproc)
cmake_flags=(-DHALVOREN_TESTS=ON)
[ "${CI:-}" = true ] && cmake_flags+=(-DHALVOREN_WERROR=ON)

if $ctest_only; then
  scripts/install_deps.sh ctest
else
  scripts/install_deps.sh test
fi

echo "== build and test ($build_dir)"
cmake -S . -B "$build_dir" "${cmake_flags[@]}"
cmake --build "$build_dir" -j "$jobs"
(cd "$build_dir" && ctest --output-on-failure -j "$jobs")
if $ctest_only; then
  echo "== the CTest suite passed"
  exit 0
fi

# The npm-based steps need a Node.js newer than some releases have (Debian 12's is 18): when the
# system's is too old, scripts/ensure_node.sh installs the pinned one under the build tree, and
# every step below finds it first on PATH. The system's node stays as it is.
node_bin=$(scripts/ensure_node.sh "$build_dir")
step_path=$PATH
[ "$(command -v node 2>/dev/null)" = "$node_bin/node" ] || step_path="$node_bin:$PATH"
echo "== the npm-based steps run with $("$node_bin/node" --version) from $node_bin"

for step in scripts/test_sanitizers.sh scripts/test_fuzz.sh scripts/test_memcheck.sh \
            tests/interop/run.sh tests/client_app/run.sh scripts/test_package.sh; do
  if [ -x "$step" ]; then
    echo "== $step"
    PATH="$step_path" "$step" "$build_dir"
  fi
done
echo "== all tests passed"
