#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan and UBSan on) and runs each for a
# bounded time, starting from its committed seed corpus. Any crash, sanitizer report or broken
# property fails the step; the input that caused it is left in BUILD_DIR-fuzz/artifacts.
# Usage: scripts/test_fuzz.sh BUILD_DIR
#   FUZZ_SECONDS   time per target (default 20)
#   FUZZ_TARGETS   the targets to run (default all), e.g. "json hello_reply"
# A longer run, for example an hour per target:  FUZZ_SECONDS=3600 scripts/test_fuzz.sh build
# To replay one input: build-fuzz/json_fuzz FILE. An input that found a fault belongs in
# fuzz/corpus/<target>_fuzz afterwards, so that every later run tries it first.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
fuzz_dir="${build_dir%/}-fuzz"
seconds=${FUZZ_SECONDS:-20}
cmake_flags=()
[ "${CI:-}" = true ] && cmake_flags+=(-DHALVOREN_WERROR=ON)

cmake -S fuzz -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ "${cmake_flags[@]}" >/dev/null
cmake --build "$fuzz_dir" -j "$(nproc)"

if [ -z "${FUZZ_TARGETS:-}" ]; then
  FUZZ_TARGETS=$(for source in fuzz/*_fuzz.cc; do basename "$source" _fuzz.cc; done)
fi
mkdir -p "$fuzz_dir/artifacts"
for target in $FUZZ_TARGETS; do
  # New inputs go to a working corpus in the build tree; the committed seeds stay as they are.
  work="$fuzz_dir/corpus/$target"
  mkdir -p "$work"
  dict=fuzz/json.dict
  [ -f "fuzz/$target.dict" ] && dict="fuzz/$target.dict"
  echo "-- ${target}_fuzz for ${seconds}s"
  "$fuzz_dir/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$dict" -artifact_prefix="$fuzz_dir/artifacts/$target-" \
    "$work" "fuzz/corpus/${target}_fuzz" 2>"$fuzz_dir/$target.log" ||
    { tail -n 60 "$fuzz_dir/$target.log"; echo "${target}_fuzz failed" >&2; exit 1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_dir/$target.log")
  echo "   $runs inputs run, no failure; working corpus: $(find "$work" -type f | wc -l) inputs"
done
