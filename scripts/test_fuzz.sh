#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan and UBSan on) and runs each for a
# bounded time, starting from its committed seed corpus. Any crash, sanitizer report or broken
# property fails the step, and so does an input that takes longer than FUZZ_INPUT_SECONDS: the
# targets get inputs as long as the longest line the shim reads, so a reading that grows faster
# than its input shows up as a timeout. The input that caused a failure is left in
# BUILD_DIR-fuzz/artifacts.
# Usage: scripts/test_fuzz.sh BUILD_DIR
#   FUZZ_SECONDS        time per target (default 20; 3600 with FUZZ_LONG)
#   FUZZ_TARGETS        the targets to run (default all), e.g. "json hello_reply"
#   FUZZ_INPUT_SECONDS  the most one input may take (default 10)
#   FUZZ_LONG=1         the long run: an hour per target, inputs of any length up to the cap from
#                       the start, and generated seeds of the costliest shapes at the cap
# The long run:  FUZZ_LONG=1 scripts/test_fuzz.sh build
# To replay one input: build-fuzz/json_fuzz FILE. An input that found a fault belongs in
# fuzz/corpus/<target>_fuzz afterwards, so that every later run tries it first.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
fuzz_dir="${build_dir%/}-fuzz"
long=${FUZZ_LONG:-}
if [ -n "$long" ]; then
  seconds=${FUZZ_SECONDS:-3600}
else
  seconds=${FUZZ_SECONDS:-20}
fi
input_seconds=${FUZZ_INPUT_SECONDS:-10}
# The longest line the shim's reader returns: the 1 MiB cap plus the one 16 KiB read that may
# carry the line feed past it. Each target is run the same ASan build at several seconds per
# such input at worst, so 10 seconds leave room for a loaded machine and none for a reading
# that is quadratic (minutes at this length).
max_len=$((1048576 + 16384))
cmake_flags=()
[ "${CI:-}" = true ] && cmake_flags+=(-DHALVOREN_WERROR=ON)

cmake -S fuzz -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ "${cmake_flags[@]}" >/dev/null
cmake --build "$fuzz_dir" -j "$(nproc)"

if [ -z "${FUZZ_TARGETS:-}" ]; then
  FUZZ_TARGETS=$(for source in fuzz/*_fuzz.cc; do basename "$source" _fuzz.cc; done)
fi
# Seeds of the shapes that cost a JSON reader most, each as long as the cap allows: members in
# descending key order, one key repeated, containers at the deepest level allowed (199) over and
# over, a string of escapes, and a tool list of as many entries as fit. Generated, not committed:
# a few MiB of text would weigh on every clone.
make_large_seeds() {
  mkdir -p "$1"
  awk -v cap="$max_len" -v dir="$1" 'BEGIN {
    chain = ""
    for (d = 0; d < 198; d++) chain = chain "{\"a\":"
    chain = chain "0"
    for (d = 0; d < 198; d++) chain = chain "}"
    split("\\n \\\" \\\\ \\u00e9 \\ud83d\\ude00 x \\u2028 \\t", escape, " ")
    split("descending duplicates nesting escapes tools", names, " ")
    for (n = 1; n <= 5; n++) {
      name = names[n]
      file = dir "/" name
      head = "{"; tail = "}"; separator = ","
      if (name == "nesting") { head = "["; tail = "]" }
      if (name == "escapes") { head = "\""; tail = "\""; separator = "" }
      if (name == "tools") { head = "{\"id\":\"hv-check-tools\",\"result\":{\"tools\":["; tail = "]}}" }
      printf "%s", head > file
      size = length(head) + length(tail)
      for (i = 0; ; i++) {
        if (name == "descending") piece = sprintf("\"k%07d\":%d", 9999999 - i, i % 10)
        if (name == "duplicates") piece = sprintf("\"id\":%d", i % 10)
        if (name == "nesting") piece = chain
        if (name == "escapes") piece = escape[i % 8 + 1]
        if (name == "tools") piece = "{\"name\":\"t\"}"
        if (i > 0) piece = separator piece
        if (size + length(piece) > cap) break
        printf "%s", piece > file
        size += length(piece)
      }
      printf "%s", tail > file
      close(file)
    }
  }'
}

extra_flags=()
large_seeds=
if [ -n "$long" ]; then
  large_seeds="$fuzz_dir/large-seeds"
  make_large_seeds "$large_seeds"
  # Long inputs from the first minute, instead of lengths that grow slowly from the seeds'.
  extra_flags+=(-len_control=0)
fi

mkdir -p "$fuzz_dir/artifacts"
for target in $FUZZ_TARGETS; do
  # New inputs go to a working corpus in the build tree; the committed seeds stay as they are.
  # The long run keeps its own, whose long inputs would take up the bounded run's time.
  work="$fuzz_dir/corpus${long:+-long}/$target"
  mkdir -p "$work"
  dict=fuzz/json.dict
  [ -f "fuzz/$target.dict" ] && dict="fuzz/$target.dict"
  echo "-- ${target}_fuzz for ${seconds}s, inputs up to $max_len bytes, ${input_seconds}s each at most"
  "$fuzz_dir/${target}_fuzz" -max_total_time="$seconds" -timeout="$input_seconds" \
    -max_len="$max_len" -print_final_stats=1 "${extra_flags[@]}" \
    -dict="$dict" -artifact_prefix="$fuzz_dir/artifacts/$target-" \
    "$work" "fuzz/corpus/${target}_fuzz" ${large_seeds:+"$large_seeds"} 2>"$fuzz_dir/$target.log" ||
    { tail -n 60 "$fuzz_dir/$target.log"; echo "${target}_fuzz failed" >&2; exit 1; }
  stat() { sed -n "s/^stat::$1: *//p" "$fuzz_dir/$target.log"; }
  echo "   $(stat number_of_executed_units) inputs run ($(stat average_exec_per_sec) a second), no failure," \
       "peak RSS $(stat peak_rss_mb) MB; working corpus: $(find "$work" -type f | wc -l) inputs"
done
