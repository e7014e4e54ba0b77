#!/usr/bin/env bash
# Every test: the unit and process tests, the sanitizer build, the fuzz targets on their committed
# inputs and a fixed number of runs from a fixed seed, the interoperability tests with real MCP
# clients, the trace read with OpenTelemetry's own definitions, and the Debian package and
# release tarballs as users get them.
# Usage: scripts/test.sh [--ctest-only] BUILD_DIR
#   --ctest-only  only the build and the CTest suite (no sanitizer, fuzz, memcheck, npm or
#                 packaging steps)
# With CI=true every build treats warnings as errors, and the whole run also compiles a Release
# build with the tests in BUILD_DIR-release-werror (it runs nothing there).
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

# GCC 12 warns at Release's -O3 where it is silent at the -O2 above (a -Wrestrict false positive
# in std::string's operator+ has come back into the tests more than once), so CI compiles
# everything once more as Release with the tests. The suite has run above; nothing runs here.
if [ "${CI:-}" = true ]; then
  release_dir="${build_dir%/}-release-werror"
  echo "== Release build with the tests, warnings as errors ($release_dir)"
  cmake -S . -B "$release_dir" -DCMAKE_BUILD_TYPE=Release "${cmake_flags[@]}" >/dev/null
  cmake --build "$release_dir" -j "$jobs"
fi

# The npm-based steps need a Node.js newer than some releases have (Debian 12's is 18): when the
# system's is too old, scripts/ensure_node.sh installs the pinned one under the build tree, and
# every step below finds it first on PATH. The system's node stays as it is.
node_bin=$(scripts/ensure_node.sh "$build_dir")
step_path=$PATH
[ "$(command -v node 2>/dev/null)" = "$node_bin/node" ] || step_path="$node_bin:$PATH"
echo "== the npm-based steps run with $("$node_bin/node" --version) from $node_bin"

for step in scripts/test_sanitizers.sh scripts/test_fuzz.sh scripts/test_memcheck.sh \
            tests/interop/run.sh tests/otel/run.sh tests/client_app/run.sh scripts/test_package.sh; do
  if [ -x "$step" ]; then
    echo "== $step"
    PATH="$step_path" "$step" "$build_dir"
  fi
done
echo "== all tests passed"
