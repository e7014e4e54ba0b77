#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (every fuzz/*_fuzz.cc) with clang, ASan and UBSan on, and
# runs each. Any crash, sanitizer report or broken property fails the step, and so does an input
# that takes longer than FUZZ_INPUT_SECONDS: the targets get inputs as long as the longest line
# the shim reads, so a reading that grows faster than its input shows up as a timeout. The input
# that caused a failure is left in BUILD_DIR-fuzz/artifacts.
#
# Usage: scripts/test_fuzz.sh [--random] BUILD_DIR
#   (default)  the step of `make test` and CI, the same on every run of a commit: each target
#              runs every committed input once (fuzz/corpus/<target>_fuzz and the regression
#              inputs of fuzz/regressions/<target>_fuzz), then a fixed number of runs from a fixed
#              seed, starting from those inputs alone, with address randomization off (libFuzzer
#              takes the values of compared pointers as hints). It ends each target with
#              libFuzzer's last line, which two runs of one commit print alike.
#   --random   `make fuzz`: each target for FUZZ_SECONDS from a random seed, keeping what it finds
#              in a working corpus in BUILD_DIR-fuzz, to look for new faults. An input that breaks
#              a property goes to fuzz/regressions/<target>_fuzz/ with its fix, so that every
#              later run tries it.
# Environment:
#   FUZZ_TARGETS        the targets to run (default all), e.g. "json hello_reply"
#   FUZZ_INPUT_SECONDS  the most one input may take (default 10)
#   FUZZ_SEED, FUZZ_RUNS  the fixed seed (default 1) and runs per target (default: a count per
#                       target below, about 15 seconds on a CI machine)
#   FUZZ_SECONDS        with --random, time per target (default 20; 3600 with FUZZ_LONG)
#   FUZZ_LONG=1         with --random, the long run: an hour per target, inputs of any length up
#                       to the cap from the start, and generated seeds of the costliest shapes at
#                       the cap
# To replay one input: build-fuzz/json_fuzz FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
random=false
if [ "${1:-}" = --random ]; then
  random=true
  shift
fi
build_dir=${1:-build}
fuzz_dir="${build_dir%/}-fuzz"
long=${FUZZ_LONG:-}
if [ -n "$long" ] && ! $random; then
  echo "fuzz: FUZZ_LONG is for the random run: scripts/test_fuzz.sh --random $build_dir" >&2
  exit 2
fi
seconds=${FUZZ_SECONDS:-20}
[ -n "$long" ] && seconds=${FUZZ_SECONDS:-3600}
input_seconds=${FUZZ_INPUT_SECONDS:-10}
seed=${FUZZ_SEED:-1}
# Runs per target in the fixed step, each about 15 seconds on a CI machine of 2 cores; a target
# not named here gets the default.
declare -A runs_of=([command_line]=200000 [control_record]=100000 [hello_reply]=30000
                    [json]=100000 [rpc_stream]=50000 [tool_count]=100000
                    [session_machine]=2000 [trace_recorder]=10000)
default_runs=50000
# The longest line the shim's reader returns: the 1 MiB cap plus the one 16 KiB read that may
# carry the line feed past it. Each target is run the same ASan build at several seconds per
# such input at worst, so 10 seconds leave room for a loaded machine and none for a reading
# that is quadratic (minutes at this length).
max_len=$((1048576 + 16384))
cmake_flags=()
[ "${CI:-}" = true ] && cmake_flags+=(-DHALVOREN_WERROR=ON)

source scripts/need.sh
need fuzz cmake clang++
cmake -S fuzz -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ "${cmake_flags[@]}" >/dev/null
cmake --build "$fuzz_dir" -j "$(nproc)"

if [ -z "${FUZZ_TARGETS:-}" ]; then
  FUZZ_TARGETS=$(for source in fuzz/*_fuzz.cc; do basename "$source" _fuzz.cc; done)
fi

# The fixed step runs without address randomization where the machine lets it be turned off.
fixed_runner=()
if ! $random; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed_runner=(setarch "$(uname -m)" -R)
  else
    echo "fuzz: address randomization cannot be turned off here; the runs from seed $seed may" \
         "differ from one run to the next"
  fi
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

# fail TARGET LOG [COMMITTED]: the end of the log and where the input is. A committed input that
# fails is the input itself: libFuzzer writes no artifact when it replays a file.
fail() {
  tail -n 60 "$2"
  if [ -n "${3:-}" ]; then
    echo "${1}_fuzz failed on the committed input $3 (replay: $fuzz_dir/${1}_fuzz $3)." >&2
    exit 1
  fi
  echo "${1}_fuzz failed; the input is in $fuzz_dir/artifacts (replay: $fuzz_dir/${1}_fuzz FILE)." >&2
  echo "Once fixed, commit it to fuzz/regressions/${1}_fuzz/ so that every run tries it." >&2
  exit 1
}
stat_of() { sed -n "s/^stat::$1: *//p" "$2"; }

mkdir -p "$fuzz_dir/artifacts"
for target in $FUZZ_TARGETS; do
  binary="$fuzz_dir/${target}_fuzz"
  log="$fuzz_dir/$target.log"
  dict=fuzz/json.dict
  [ -f "fuzz/$target.dict" ] && dict="fuzz/$target.dict"
  committed=()
  for folder in "fuzz/corpus/${target}_fuzz" "fuzz/regressions/${target}_fuzz"; do
    [ -d "$folder" ] && mapfile -t -O "${#committed[@]}" committed < <(find "$folder" -type f | LC_ALL=C sort)
  done
  flags=(-timeout="$input_seconds" -max_len="$max_len" -dict="$dict"
         -artifact_prefix="$fuzz_dir/artifacts/$target-" -print_final_stats=1)

  if $random; then
    # New inputs go to a working corpus in the build tree; the committed ones stay as they are.
    # The long run keeps its own, whose long inputs would take up the bounded run's time.
    work="$fuzz_dir/corpus${long:+-long}/$target"
    mkdir -p "$work"
    echo "-- ${target}_fuzz for ${seconds}s from a random seed, inputs up to $max_len bytes," \
         "${input_seconds}s each at most"
    folders=()
    for folder in "fuzz/corpus/${target}_fuzz" "fuzz/regressions/${target}_fuzz" $large_seeds; do
      [ -d "$folder" ] && folders+=("$folder")
    done
    "$binary" -max_total_time="$seconds" "${flags[@]}" "${extra_flags[@]}" \
      "$work" "${folders[@]}" 2>"$log" || fail "$target" "$log"
    echo "   seed $(sed -n 's/^INFO: Seed: //p' "$log"): $(stat_of number_of_executed_units "$log")" \
         "inputs run ($(stat_of average_exec_per_sec "$log") a second), no failure, peak RSS" \
         "$(stat_of peak_rss_mb "$log") MB; working corpus: $(find "$work" -type f | wc -l) inputs"
    continue
  fi

  runs=${FUZZ_RUNS:-${runs_of[$target]:-$default_runs}}
  echo "-- ${target}_fuzz: ${#committed[@]} committed inputs, then $runs runs from seed $seed"
  if [ ${#committed[@]} -gt 0 ]; then
    "$binary" "${flags[@]}" "${committed[@]}" 2>"$log" ||
      fail "$target" "$log" "$(sed -n 's/^Running: //p' "$log" | tail -n 1)"
  fi
  # A fresh working corpus each time: the runs start from the committed inputs alone, in the
  # order of their names, and -reload=0 keeps libFuzzer from reading it back on a timer.
  work="$fuzz_dir/fixed-corpus/$target"
  rm -rf "$work"
  mkdir -p "$work"
  seed_flags=()
  if [ ${#committed[@]} -gt 0 ]; then
    (IFS=,; echo "${committed[*]}") >"$fuzz_dir/$target.seeds"
    seed_flags=(-seed_inputs=@"$fuzz_dir/$target.seeds")
  fi
  "${fixed_runner[@]}" "$binary" -seed="$seed" -runs="$runs" -reload=0 "${flags[@]}" \
    "${seed_flags[@]}" "$work" 2>"$log" || fail "$target" "$log"
  # What the runs reached, without the figures of time and memory.
  echo "   no failure: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | tr -s '\t ' ' ' |
    sed -E 's/ (lim|exec\/s|rss): [^ ]+( Mb)?//g')"
done
