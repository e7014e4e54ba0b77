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
fault "a client's cancellation dropped" $machine \
  '        RemoveWaiting(*key);
        ForgetListen(*key);' \
  '        ForgetListen(*key);'
fault "the back-off not counted from the loss" $machine \
  '    next_attempt_us_ = std::max(next_attempt_us_, now_us_ + Micros(backoff_ms_));
  }
  went_on_us_.reset();' \
  '  }
  went_on_us_.reset();'
fault "the back-off not counted from a failed attempt's end" $machine \
  '      next_attempt_us_ = std::max(next_attempt_us_, now_us_ + Micros(backoff_ms_));
    }
    last_failure_ = std::move(outcome);' \
  '    }
    last_failure_ = std::move(outcome);'
fault "the back-off restarted by any channel that went on" $machine \
  'if (went_on_us_ && now_us_ - *went_on_us_ >= Micros(kMaxRetryMs)) {' \
  'if (went_on_us_) {'
fault "notifications/initialized forgotten in the replay" $machine \
  'if (kept_.initialized) ToBrowser(kInitializedLine);' \
  ''
fault "a cut opening leaves the one before kept" $machine \
  '      kept_ = Opening();
      offered_.reset();' \
  '      offered_.reset();'
fault "a refused opening kept" $machine \
  'if (line_accepts_initialize_) {' \
  'if (true) {'
fault "an id compared as text" src/rpc/message_scanner.cc \
  '  return NumberKey(raw_id);
}' \
  '  return std::string(raw_id);
}'
fault "a string id compared with its escapes" src/rpc/message_scanner.cc \
  '    return StringKey(raw_id);' \
  '    return std::string(raw_id.substr(0, raw_id.size() - 1));'
fault "an id written back as a double not matched" $machine \
  'if (waiting.number == number) return waiting.key;' \
  'if (waiting.number == number) break;'
fault "the long-line cap put back" $machine \
  'if (well_formed && !line_requests_.empty()) AnswerLine(' \
  'if (well_formed && client_scanner_.line_bytes() <= kMaxAnsweredLineBytes && !line_requests_.empty()) AnswerLine('
fault "a batch answered as lines" $machine \
  "  if (batch) answers += '[';" \
  '  batch = false;'
fault "a version change let through" $machine \
  'if (protocol_version_ && (version == nullptr || *version != *protocol_version_)) {' \
  'if (protocol_version_ && version == nullptr) {'
fault "the quiet time not restarted by the browser's bytes" $machine \
  '    if (write_failed_ || !input_open_) quiet_deadline_us_ = now_us + Micros(kSessionQuietMs);' \
  ''
fault "a failed write counted as a loss at once" $machine \
  '    write_failed_ = true;
    quiet_deadline_us_ = now_us + Micros(kSessionQuietMs);' \
  '    write_failed_ = true;
    quiet_deadline_us_ = now_us;'
fault "a tools/call answered with a JSON-RPC error" $machine \
  'if (waiting.tool_call && state_ != State::kFailedRun) {' \
  'if (false) {'
fault "a tool result after a failed start-up" $machine \
  'if (waiting.tool_call && state_ != State::kFailedRun) {' \
  'if (waiting.tool_call) {'
fault "resultType in the stateful era" $machine \
  'if (stateless) SetMember(result, "resultType", "complete");' \
  'SetMember(result, "resultType", "complete");'
fault "no resultType in the stateless era" $machine \
  'if (stateless) SetMember(result, "resultType", "complete");' \
  'if (!stateless) SetMember(result, "resultType", "complete");'
fault "the client read past the tracked-request bound" $machine \
  '!write_failed_ && waiting_.size() < kMaxTrackedRequests));' \
  '!write_failed_));'
fault "requests past the bound left untracked too early" $machine \
  'if (waiting_.size() < kMaxTrackedRequests + kMaxAnsweredBatch) {' \
  'if (waiting_.size() < kMaxTrackedRequests) {'
fault "requests in flight not answered at a loss" $machine \
  '      AnswerInto(answers, waiting, kInFlightCode, kInFlightMessage);' \
  ''
fault "an open subscription answered at a loss" $machine \
  'if (IsKeptListen(waiting.key)) {' \
  'if (false) {'
fault "a subscription not opened again" $machine \
  '    ToBrowser(listen.line);
    ToBrowser("\n");' \
  ''
fault "no tools/list_changed after a replay" $machine \
  '  ToClient(kToolsChangedLine);
  SessionGoesOn();' \
  '  SessionGoesOn();'
fault "\"back\" not said" $machine \
  'if (away_told_) Say(kBackLine);' \
  ''
fault "the late wait's hang-up ends with status 0" $machine \
  '    case State::kFailedRun:
      End(last_failure_.exit_status);' \
  '    case State::kFailedRun:
      End(0);'
fault "end of input while away waits for the browser" $machine \
  '      // Nobody is left to reconnect for.
      End(0);' \
  ''
fault "an unanswered replay waited for for ever" $machine \
  '} else if (state_ == State::kReplay && now_us_ >= replay_deadline_us_) {' \
  '} else if (false) {'
fault "the shim's answers in the middle of a browser's line" $machine \
  'if (channel_open_ && browser_line_started_ && browser_line_to_ == BrowserLineTo::kClient) {' \
  'if (false) {'
fault "a reply cut short counted as answered" $machine \
  'if (browser_scanner_.line_value_complete()) {' \
  'if (true) {'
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

# The files the faults change, as they were when the run began: the worktree may change
# meanwhile.
mkdir -p "$work/pristine"
for file in "${files[@]}"; do
  mkdir -p "$work/pristine/$(dirname "$file")"
  cp -p "$work/tree/$file" "$work/pristine/$file"
done

# Puts back the files the faults change in the scratch tree, whatever happened.
restore() {
  local file
  for file in "${files[@]}"; do
    cmp -s "$work/pristine/$file" "$work/tree/$file" || cp -p "$work/pristine/$file" "$work/tree/$file"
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
  content=$(<"$work/pristine/$file")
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
    restore
    continue
  fi
  if seed=$(run); then
    printf '%-3s %-58s MISSED in seeds 1 to %s\n' "$((i + 1))" "$name" "$seeds"
    missed=$((missed + 1))
  else
    printf '%-3s %-58s caught: seed %s\n' "$((i + 1))" "$name" "${seed:0:150}"
    caught=$((caught + 1))
  fi
  restore
done
restore
build || true
echo "$((caught + missed + errors)) faults: $caught caught, $missed missed, $errors not applied"
[ "$missed" -eq 0 ] && [ "$errors" -eq 0 ]
