#!/usr/bin/env bash
# Evidence that the session simulation catches faults: applies each small fault of the list below
# to the session machine, one at a time, in a scratch copy of the tree (the worktree is never
# touched), rebuilds only the simulator there, runs it on a fixed range of seeds and prints per
# fault "caught" with the first seed that broke an invariant, or "MISSED". A fault whose text is
# not found exactly once in its file is an error of this list: the machine has changed under it.
# The unchanged machine is run first and must hold every invariant. Not part of `make test`: it
# rebuilds the machine once per fault.
#
# Usage: scripts/sim_faults.sh [BUILD_DIR]     (`make sim-faults`)
#   The scratch tree and its build live in BUILD_DIR-sim-faults, kept between runs so that only
#   the machine is rebuilt.
# Environment:
#   SIM_FAULT_SEEDS  seeds run per fault, from seed 1 (default 25000, as in `make test`)
#   SIM_FAULTS       only the faults whose names hold this text
# Exit status: 0 when every fault was caught, 1 when one was missed or could not be applied.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
work="${build_dir%/}-sim-faults"
seeds=${SIM_FAULT_SEEDS:-25000}
only=${SIM_FAULTS:-}
jobs=${JOBS:-4}
[ "$jobs" -gt 4 ] && jobs=4

names=()
files=()
finds=()
replacements=()
# fault NAME FILE TEXT REPLACEMENT: TEXT must occur exactly once in FILE.
fault() {
  names+=("$1")
  files+=("$2")
  finds+=("$3")
  replacements+=("$4")
}

machine=src/session/session_machine.cc
# FAULTS BEGIN
# FAULTS END

# The scratch tree: the worktree's files as they are now, committed or not.
mkdir -p "$work/tree"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' path; do
    [ -f "$path" ] || continue
    if ! cmp -s "$path" "$work/tree/$path" 2>/dev/null; then
      mkdir -p "$work/tree/$(dirname "$path")"
      cp -p "$path" "$work/tree/$path"
    fi
  done
cmake -S "$work/tree" -B "$work/build" -DHALVOREN_TESTS=ON >"$work/configure.log" 2>&1 || {
  echo "sim-faults: configuring failed, see $work/configure.log" >&2
  exit 1
}
sim="$work/build/tests/halvoren_session_sim"

# Puts back the machine's files of the scratch tree, whatever happened.
restore() {
  local file
  for file in "${files[@]}"; do
    cp -p "$file" "$work/tree/$file"
  done
}
trap restore EXIT

build() {
  cmake --build "$work/build" -j "$jobs" --target halvoren_session_sim >"$work/build.log" 2>&1
}

# Runs the simulator; on a broken invariant prints the seed and what broke, and fails.
run() {
  if "$sim" --seeds="$seeds" --first=1 >"$work/run.log" 2>&1; then
    return 0
  fi
  grep -m1 '^seed [0-9]* broke an invariant' "$work/run.log" |
    sed 's/^seed \([0-9]*\) broke an invariant at \([0-9]*us\), step [0-9]*: /\1 (\2): /' ||
    echo "? (the simulator failed: $(tail -1 "$work/run.log"))"
  return 1
}

restore
if ! build; then
  echo "sim-faults: the unchanged tree does not build, see $work/build.log" >&2
  exit 1
fi
if ! baseline=$(run); then
  echo "sim-faults: the unchanged machine breaks an invariant at seed $baseline" >&2
  exit 1
fi
echo "unchanged machine: $seeds seeds, every invariant held"

caught=0
missed=0
errors=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && continue
  file=${files[$i]}
  find=${finds[$i]}
  content=$(<"$file")
  rest=${content//"$find"/}
  count=$(((${#content} - ${#rest}) / ${#find}))
  if [ "$count" -ne 1 ]; then
    printf '%-3s %-58s ERROR: its text occurs %d times in %s\n' "$((i + 1))" "$name" "$count" "$file"
    errors=$((errors + 1))
    continue
  fi
  printf '%s\n' "${content/"$find"/"${replacements[$i]}"}" >"$work/tree/$file"
  if ! build; then
    printf '%-3s %-58s ERROR: does not build (%s)\n' "$((i + 1))" "$name" "$work/build.log"
    errors=$((errors + 1))
    cp -p "$file" "$work/tree/$file"
    continue
  fi
  if seed=$(run); then
    printf '%-3s %-58s MISSED in seeds 1 to %s\n' "$((i + 1))" "$name" "$seeds"
    missed=$((missed + 1))
  else
    printf '%-3s %-58s caught: seed %s\n' "$((i + 1))" "$name" "${seed:0:150}"
    caught=$((caught + 1))
  fi
  cp -p "$file" "$work/tree/$file"
done
restore
build || true
echo "$((caught + missed + errors)) faults: $caught caught, $missed missed, $errors not applied"
[ "$missed" -eq 0 ] && [ "$errors" -eq 0 ]
