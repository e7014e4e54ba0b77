#!/usr/bin/env bash
# The relay benchmark: builds the shim, the benchmark's browser side and client driver and the
# stand-in browser, runs the same work through the shim, socat and a direct connection (near a
# minute), prints the tables, ratios and targets, and draws the chart.
# Usage: bench/run.sh [BUILD_DIR [driver options, e.g. --scale=0.5 or --only=launches]]
# The part "json" (halvoren_bench_json: the JSON reader on the costliest shapes of a 1 MiB line,
# next to reading the same bytes) runs after the others; --only=json runs it alone.
# Results in BUILD_DIR/bench: report.txt, results.tsv (medians), samples.tsv (every round),
# relays.png (the chart).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
jobs=$(nproc)

cmake -S . -B "$build_dir" -DHALVOREN_BENCH=ON >/dev/null
targets=(halvoren_mcp_shim halvoren_bench halvoren_bench_browser halvoren_bench_shim_other
         halvoren_bench_min_relay halvoren_bench_json)
have_stand_in=false
if [ -f stand_in/CMakeLists.txt ]; then
  targets+=(halvoren_stand_in_browser)
  have_stand_in=true
fi
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}" >/dev/null

shim=$build_dir/halvoren_mcp_shim
other=$build_dir/bench/halvoren_bench_shim_other
# A program without an interpreter is static (ldd answers "statically linked" for a static PIE).
linking() { if readelf -l "$1" | grep -q INTERP; then echo dynamic; else echo static; fi; }
driver_args=(--browser="$build_dir/bench/halvoren_bench_browser"
             --shim="shim ($(linking "$shim"))=$shim"
             --shim="shim ($(linking "$other"))=$other"
             --min-relay="$build_dir/bench/halvoren_bench_min_relay"
             --chart-data="$build_dir/bench/results.tsv"
             --samples="$build_dir/bench/samples.tsv")
if $have_stand_in; then
  driver_args+=(--stand-in="$build_dir/stand_in/halvoren_stand_in_browser")
fi
command -v perf >/dev/null || driver_args+=(--perf=)

# "json" is not the driver's part: take it out of --only, and leave the driver out when nothing
# else is left for it.
run_driver=true
run_json=true
driver_options=()
for option in "$@"; do
  if [[ $option == --only=* ]]; then
    parts=",${option#--only=},"
    [[ $parts == *,json,* ]] || run_json=false
    parts=${parts//,json,/,}
    parts=${parts#,}
    parts=${parts%,}
    if [ -z "$parts" ]; then
      run_driver=false
      continue
    fi
    option=--only=$parts
  fi
  driver_options+=("$option")
done

report=$build_dir/bench/report.txt
{
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs," \
       "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), Linux $(uname -r)"
  echo "Tools: $(socat -V | awk '/socat version/ {print "socat " $3}'), $(g++ --version | head -1)," \
       "$(perf --version 2>/dev/null || echo 'no perf')"
  echo "Shim: $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(linking "$shim") build," \
       "$(stat -c %s "$shim") bytes; date $(date -u +%Y-%m-%dT%H:%MZ)"
  if $run_driver; then
    "$build_dir/bench/halvoren_bench" "${driver_args[@]}" "${driver_options[@]}"
  fi
  if $run_json; then
    $run_driver && echo
    "$build_dir/bench/halvoren_bench_json"
  fi
} | tee "$report"

if $run_driver && command -v gnuplot >/dev/null; then
  gnuplot -e "data='$build_dir/bench/results.tsv'; out='$build_dir/bench/relays.png'" bench/plot.gp
  echo "Chart: $build_dir/bench/relays.png"
fi
