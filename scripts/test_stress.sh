#!/usr/bin/env bash
# Runs the whole CTest suite again and again on two cores, with a CPU load beside it on the same
# cores and many more tests at once than there are cores, to find the tests whose outcome depends
# on scheduling, load or the allocator. A test must pass for a reason: here it is starved, put off
# and interleaved as on a busy CI machine. Each run's failures are named as they come; at the end
# every test that failed in any run, with how many runs it failed in, and a closing line.
# It stops once CONSECUTIVE runs in a row found nothing (a pass), or after MAX runs in all (a
# failure).
# Usage: scripts/test_stress.sh [--package] BUILD_DIR
#   --package  the Debian package build's test run instead: the package is built once (by
#              scripts/package.sh, in BUILD_DIR-stress-package/work, under the load, its own
#              test run counted as the first), then dh_auto_test runs again in its build tree
# Environment:
#   STRESS_CPUS         the cores the tests and the load share, as taskset takes them (0,1)
#   STRESS_JOBS         tests run at once (16)
#   STRESS_LOAD         stress-ng CPU workers beside them (2)
#   STRESS_CONSECUTIVE  clean runs in a row that end it (10)
#   STRESS_MAX_RUNS     runs at most (30)
# Each run's CTest output is kept in BUILD_DIR-stress/run-N.log (with --package, in
# BUILD_DIR-stress-package/run-N.log), so that the two can run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
package=false
if [ "${1:-}" = --package ]; then
  package=true
  shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--package] BUILD_DIR" >&2; exit 2; }
build_dir=${1%/}
cpus=${STRESS_CPUS:-0,1}
jobs=${STRESS_JOBS:-16}
load=${STRESS_LOAD:-2}
consecutive=${STRESS_CONSECUTIVE:-10}
max_runs=${STRESS_MAX_RUNS:-30}
need stress cmake ctest taskset stress-ng
$package && need package dpkg-buildpackage dh_auto_test

logs=$(realpath -m "$build_dir-stress")
$package && logs=$(realpath -m "$build_dir-stress-package")
rm -rf "$logs"
mkdir -p "$logs"

load_pid=
cleanup() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The tests' own build comes first, at full speed and without the load: it is not under test.
if ! $package; then
  cmake -S . -B "$build_dir" -DHALVOREN_TESTS=ON >/dev/null
  cmake --build "$build_dir" -j "$(nproc)"
fi

# The load never ends on its own: the clean-up stops it.
taskset -c "$cpus" stress-ng --cpu "$load" --timeout 0 --quiet &
load_pid=$!
echo "== stress: tests on cores $cpus, $jobs at once, beside $load stress-ng CPU workers"

# run_once N LOG: one run of the suite under the load, its output in LOG; prints the names of the
# tests that failed, one a line (none when all passed). A run that fails with no test named (it
# could not start, say) names itself.
work=
test_dir=
if $package; then
  work="$logs/work"
  test_dir="$work/src/halvoren-mcp-shim"
fi
run_once() {
  local number=$1 log=$2 status=0 failed_list
  if $package && [ "$number" -eq 1 ]; then
    # The package build itself, as `make package` runs it: its test run is dh_auto_test with
    # the parallelism dpkg-buildpackage -Jauto gives it.
    taskset -c "$cpus" scripts/package.sh "$work/dist" "$work" >"$log" 2>&1 || status=$?
    cat "$work/build.log" >>"$log" 2>/dev/null || true
  elif $package; then
    (cd "$test_dir" && DEB_BUILD_OPTIONS="parallel=$jobs" taskset -c "$cpus" dh_auto_test) \
      >"$log" 2>&1 || status=$?
  else
    (cd "$build_dir" && taskset -c "$cpus" ctest -j "$jobs" --output-on-failure) \
      >"$log" 2>&1 || status=$?
  fi
  # CTest lists what failed after "The following tests FAILED:", one "N - NAME (WHY)" a line.
  failed_list=$(sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' \
                  "$log")
  if [ "$status" -ne 0 ] && [ -z "$failed_list" ]; then
    failed_list="(the run itself, status $status)"
  fi
  if [ -n "$failed_list" ]; then printf '%s\n' "$failed_list"; fi
}

declare -A failures=()
runs=0
clean_in_a_row=0
while [ "$clean_in_a_row" -lt "$consecutive" ] && [ "$runs" -lt "$max_runs" ]; do
  runs=$((runs + 1))
  start=$(date +%s)
  log="$logs/run-$runs.log"
  failed=$(run_once "$runs" "$log")
  took=$(($(date +%s) - start))
  if [ -z "$failed" ]; then
    clean_in_a_row=$((clean_in_a_row + 1))
    echo "run $runs: passed in ${took}s ($clean_in_a_row in a row)"
    continue
  fi
  clean_in_a_row=0
  echo "run $runs: FAILED in ${took}s ($log):"
  while IFS= read -r name; do
    echo "  $name"
    failures[$name]=$((${failures[$name]:-0} + 1))
  done <<<"$failed"
done

if [ ${#failures[@]} -gt 0 ]; then
  echo "== tests that failed, with the number of runs they failed in:"
  for name in "${!failures[@]}"; do printf '  %3d  %s\n' "${failures[$name]}" "$name"; done | sort -k2
fi
if [ "$clean_in_a_row" -ge "$consecutive" ]; then
  echo "== stress: passed: $runs runs, the last $clean_in_a_row in a row with no failure" \
       "(${#failures[@]} tests failed in earlier runs)"
  exit 0
fi
echo "== stress: FAILED: $runs runs, no $consecutive in a row without a failure" \
     "(${#failures[@]} tests failed)" >&2
exit 1
