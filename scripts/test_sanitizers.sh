#!/usr/bin/env bash
# Builds the whole project with clang under AddressSanitizer and UndefinedBehaviorSanitizer in a
# build directory of its own (BUILD_DIR-asan) and runs the whole test suite there. Any sanitizer
# report fails the step, also one from a shim whose exit status its test did not look at: the
# reports go to files, and the step fails if any file appears.
# Usage: scripts/test_sanitizers.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
need test cmake ctest clang++
# Relative to the checkout, or absolute; every path below is absolute.
build_dir=$(realpath -m "${1:-build}")
asan_dir="$build_dir-asan"
jobs=$(nproc)
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# The session simulation runs about ten times slower here: fewer seeds, in about the same time.
cmake_flags=(-DHALVOREN_TESTS=ON -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=$sanitize"
             "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" -DHALVOREN_SIM_SEEDS=3000)
[ "${CI:-}" = true ] && cmake_flags+=(-DHALVOREN_WERROR=ON)

cmake -S . -B "$asan_dir" "${cmake_flags[@]}" >/dev/null
# Every target but the benchmark's: it links statically, which AddressSanitizer cannot do, and
# it is no part of the test suite.
targets=$(cd "$asan_dir" && find . -path ./bench -prune -o -path '*/CMakeFiles/*.dir' -prune -print |
          sed 's#.*/##; s#\.dir$##')
# shellcheck disable=SC2086 # one word per target
cmake --build "$asan_dir" -j "$jobs" --target $targets

reports="$asan_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Exit status 86 marks a sanitizer's end, so that no test mistakes it for one of the shim's.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:exitcode=86"
status=0
(cd "$asan_dir" && ctest --output-on-failure -j "$jobs") || status=$?

if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  echo "sanitizer reports in $reports" >&2
  exit 1
fi
exit "$status"
