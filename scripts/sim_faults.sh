#!/usr/bin/env bash
# Evidence that the seeded simulations catch faults: applies each small fault of the list below,
# one at a time, in a scratch copy of the tree (the worktree is never touched), rebuilds there
# only the simulator that proves the faulty part, runs it on a fixed range of seeds and prints
# per fault "caught" with the first seed that broke an invariant, or "MISSED". Each fault names
# its simulation: the session machine's (halvoren_session_sim) or the trace recorder's
# (halvoren_trace_sim). A fault whose text is not found exactly once in its file is an error of
# this list: the code has changed under it. The unchanged tree is run first through both
# simulators and must hold every invariant. Not part of `make test`: it rebuilds a part once per
# fault.
#
# Usage: scripts/sim_faults.sh [BUILD_DIR]     (`make sim-faults`)
#        scripts/sim_faults.sh --check          only whether each fault's text is found once in
#                                               the worktree, without building
#   The scratch tree and its build live in BUILD_DIR-sim-faults, kept between runs so that only
#   the faulty part is rebuilt.
# Environment:
#   SIM_FAULT_SEEDS  seeds of the session simulation run per fault, from seed 1 (default 25000,
#                    as in `make test`)
#   SIM_TRACE_SEEDS  seeds of the trace simulation run per fault, from seed 1 (default 5000, as
#                    in `make test`)
#   SIM_FAULTS       only the faults whose names hold this text ("trace:" for the recorder's)
#   SIM_FAULT_RANGE  only faults FIRST to LAST of the list, e.g. 1-20 (two runs with other
#                    BUILD_DIRs may share the list)
# Exit status: 0 when every fault was caught, 1 when one was missed or could not be applied.
# Read whole before it runs (a compound command), so that editing the list meanwhile is safe.
{
set -euo pipefail
cd "$(dirname "$0")/.."
check_only=false
if [ "${1:-}" = --check ]; then
  check_only=true
  shift
fi
build_dir=${1:-build}
work="${build_dir%/}-sim-faults"
session_seeds=${SIM_FAULT_SEEDS:-25000}
trace_seeds=${SIM_TRACE_SEEDS:-5000}
only=${SIM_FAULTS:-}
range=${SIM_FAULT_RANGE:-1-1000}
jobs=${JOBS:-4}
[ "$jobs" -gt 4 ] && jobs=4

names=()
files=()
finds=()
replacements=()
simulations=()
# fault NAME FILE TEXT REPLACEMENT: TEXT must occur exactly once in FILE; the fault is proven by
# the simulation named last in $simulation.
fault() {
  names+=("$1")
  files+=("$2")
  finds+=("$3")
  replacements+=("$4")
  simulations+=("$simulation")
}

machine=src/session/session_machine.cc
recorder=src/trace/trace_recorder.cc
# FAULTS BEGIN
simulation=session
# The client's requests and cancellations.
fault "a client's cancellation dropped" $machine \
  '        RemoveWaiting(*key);
        ForgetListen(*key);' \
  '        ForgetListen(*key);'
fault "an id compared as text" src/rpc/message_id.cc \
  '  return NumberKey(raw_id);' \
  '  return std::string(raw_id);'
fault "a string id compared with its escapes" src/rpc/message_id.cc \
  '    return StringKey(raw_id);' \
  '    return std::string(raw_id.substr(0, raw_id.size() - 1));'
fault "an id written back as a double not matched" $machine \
  'if (waiting.number == number) return waiting.key;' \
  'if (waiting.number == number) break;'
fault "the long-line cap put back" $machine \
  'if (well_formed && !client_line_.requests.empty()) AnswerLine(' \
  'if (well_formed && client_scanner_.line_bytes() <= kMaxAnsweredLineBytes && !client_line_.requests.empty()) AnswerLine('
fault "the client read past the tracked-request bound" $machine \
  'waiting_.size() < kMaxTrackedRequests));' \
  'true));'
fault "requests in flight not answered at a loss" $machine \
  '      answers += AnswerOf(waiting, kInFlightCode, kInFlightMessage);' \
  ''
fault "a reply cut short counted as answered" $machine \
  'if (channel.scanner.line_value_complete()) {' \
  'if (true) {'
# What the shim answers in the browser's place.
fault "a batch answered as lines" src/rpc/error_answers.cc \
  '  if (!batch) {
    for (const std::string& answer : answers) out += answer;' \
  '  if (true) {
    for (const std::string& answer : answers) out += answer;'
fault "the shim's answers in the middle of a browser's line" $machine \
  'if (channel_ && channel_->line.started && channel_->line.to == BrowserLineTo::kClient) {' \
  'if (false) {'
fault "a tools/call answered with a JSON-RPC error" $machine \
  'if (waiting.tool_call && !In<FailedRun>()) {' \
  'if (false) {'
fault "a tool result after a failed start-up" $machine \
  'if (waiting.tool_call && !In<FailedRun>()) {' \
  'if (waiting.tool_call) {'
fault "resultType in the stateful era" src/rpc/error_answers.cc \
  'if (stateless) SetMember(result, "resultType", "complete");' \
  'SetMember(result, "resultType", "complete");'
fault "no resultType in the stateless era" src/rpc/error_answers.cc \
  'if (stateless) SetMember(result, "resultType", "complete");' \
  'if (!stateless) SetMember(result, "resultType", "complete");'
# The browser's own requests.
fault "no notifications/cancelled for a lost browser's request" $machine \
  '    ToClient(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")" +
             std::string(kBrowserRequestCancelledReason) + R"(","requestId":)" + request.text +
             "}}\n");' \
  ''
fault "a stale answer passed on to a later browser" $machine \
  '    const std::string rest = client_line_.void_answers.empty() ? client_line_.copy.text' \
  '    const std::string rest = true ? client_line_.copy.text'
fault "void requests forgotten at the loss" $machine \
  'if (!channel.requests.empty()) void_.until_us = now_us_ + Micros(kVoidAnswerWaitMs);' \
  'if (!channel.requests.empty()) void_.until_us = now_us_;'
fault "a new request under a void id not held" $machine \
  'if (input_open_ && ReusesCancelledId(line.requests)) {' \
  'if (false) {'
# Openings and the replay.
fault "the first opening not kept at once" $machine \
  'if (kept_.line.empty() && !offered_) {' \
  'if (false) {'
fault "an accepted later opening not kept" $machine \
  '      if (offered_) kept_ = std::move(*offered_);' \
  ''
fault "a refused opening kept" $machine \
  'if (channel_->line.opening_answer->accepted) {' \
  'if (true) {'
fault "a cut opening leaves the one before kept" $machine \
  '      kept_ = Opening();' \
  ''
fault "notifications/initialized forgotten in the replay" $machine \
  'if (kept_.initialized) ToBrowser(kInitializedLine);' \
  ''
fault "a refused replay taken for the session" $machine \
  '  if (!answer.accepted) {
    // Not the session the client had' \
  '  if (false) {
    // Not the session the client had'
fault "a refusal's words dropped" $machine \
  '    const std::string reason = std::string(kReplayRefusedLine) + words;
    // The browser'"'"'s words may hold any character: on standard error they must stay one line
    // that moves no terminal.
    if (reason != retry_.last_refusal) Say(std::string(kReplayRefusedLine) + Printable(words));' \
  '    const std::string reason = std::string(RowOf(Failure::kInitializeUnanswered).message);
    if (reason != retry_.last_refusal) Say(reason);'
fault "a version change let through" $machine \
  'if (protocol_version_ && answer.version != protocol_version_) {' \
  'if (false) {'
fault "an unanswered replay waited for for ever" $machine \
  'if (const Replay* replay = std::get_if<Replay>(&state_)) return replay->until_us;' \
  ''
fault "no tools/list_changed after a replay" $machine \
  '  ToClient(kToolsChangedLine);
  const Replay* replay' \
  '  const Replay* replay'
# Subscriptions.
fault "an open subscription answered at a loss" $machine \
  'if (IsKeptListen(waiting.key)) {' \
  'if (false) {'
fault "a subscription not opened again" $machine \
  '    ToBrowser(listen.line);
    ToBrowser("\n");' \
  ''
fault "a listen acknowledgement swallowed that the client never had" $machine \
  'if (listen.key != channel_->line.acks[0] || !listen.acknowledged) continue;' \
  'if (listen.key != channel_->line.acks[0]) continue;'
fault "a reopened listen acknowledged to the client twice" $machine \
  '  if (!single || channel_->line.acks.size() != 1 ||' \
  '  if (true ||'
# Attempts and back-off.
fault "the back-off not counted from the loss" $machine \
  '    retry_.next_attempt_us = std::max(retry_.next_attempt_us, now_us_ + Micros(retry_.backoff_ms));
  }
  state_ = Away{.told = told};' \
  '  }
  state_ = Away{.told = told};'
fault "the back-off not counted from a failed attempt's end" $machine \
  '      retry_.next_attempt_us =
          std::max(retry_.next_attempt_us, now_us_ + Micros(retry_.backoff_ms));
    }
    if (late) {' \
  '    }
    if (late) {'
fault "the back-off restarted by any channel that went on" $machine \
  'if (now_us_ - went_on_us >= Micros(kMaxRetryMs)) {' \
  'if (true) {'
fault "\"back\" not said" $machine \
  'if (told) Say(kBackLine);' \
  ''
# Ends and quiet times.
fault "the quiet time not restarted by the browser's bytes" $machine \
  '    if (channel_->write_failed || !input_open_ || client_hung_up_)
      channel_->quiet_until_us = now_us + Micros(kSessionQuietMs);' \
  ''
fault "a failed write counted as a loss at once" $machine \
  '    channel_->write_failed = true;
    channel_->quiet_until_us = now_us + Micros(kSessionQuietMs);' \
  '    channel_->write_failed = true;
    channel_->quiet_until_us = now_us;'
fault "the late wait's hang-up ends with status 0" $machine \
  '  } else if (const FailedRun* failed = std::get_if<FailedRun>(&state_)) {
    End(failed->exit_status);' \
  '  } else if (In<FailedRun>()) {
    End(0);'
fault "end of input while away waits for the browser" $machine \
  '    // Nobody is left to reconnect for.
    End(0);' \
  ''
# Found by a review of the session keeper.
fault "a reopened listen's acknowledgement awaited only kReplayWaitMs" $machine \
  '    if (!channel_->line.started) {
      channel_->line.started = true;' \
  '    if (!channel_->line.started) {
      if (const Connected* on = std::get_if<Connected>(&state_); on && now_us_ - on->went_on_us > Micros(kReplayWaitMs)) channel_->awaited_acks.clear();
      channel_->line.started = true;'
fault "the browser not read past a request held during the replay" $machine \
  'if (channel_->held && !In<Replay>()) {' \
  'if (channel_->held) {'
# The trace recorder, proven by its own simulation. Which requests make spans.
simulation=trace
fault "trace: a request on a malformed line traced" $recorder \
  '    if (well_formed) {
      spans_[serial].confirmed = true;
    } else {
      Forget(serial);
    }' \
  '    spans_[serial].confirmed = true;'
fault "trace: a span for a request beyond the open-span cap" $recorder \
  '  if (spans_.size() >= kMaxOpenSpans) return;' \
  ''
fault "trace: the two sides' ids not kept apart" $recorder \
  '  std::string keyed(1, side);' \
  '  std::string keyed;'
fault "trace: an id compared as text" $recorder \
  '  const std::optional<std::string> key = IdKey(raw);' \
  '  const std::optional<std::string> key = std::string(raw);'
fault "trace: an answer under the id's nearest double not matched" $recorder \
  '  if (side != Side::kClient) return std::nullopt;
  const std::optional<double> number' \
  '  return std::nullopt;
  const std::optional<double> number'
fault "trace: a string id written with its quotes" $recorder \
  '  span.id_text = IdText(facts.id);' \
  '  span.id_text = std::string(facts.id);'
fault "trace: a request's size counted from its line's start" $recorder \
  '      stream.since_message = 0;
    } else {' \
  '    } else {'
# The trace context.
fault "trace: the parent not taken from traceparent" $recorder \
  '    span.parent_span_id = parent;' \
  ''
fault "trace: a version-00 traceparent with a field after its flags" $recorder \
  'if (version[0] == 0 ? text.size() != 55 : text.size() > 55 && text[55] != '"'"'-'"'"') return false;' \
  'if (version[0] != 0 && text.size() > 55 && text[55] != '"'"'-'"'"') return false;'
fault "trace: a trace id of zeros taken" $recorder \
  '  return !AllZero(trace_id) && !AllZero(parent);' \
  '  return !AllZero(parent);'
# How spans end.
fault "trace: an answer on a malformed line ends its span" $recorder \
  '    if (!well_formed) continue;
    Outcome outcome = answer.outcome;' \
  '    Outcome outcome = answer.outcome;'
fault "trace: a cancelled request's span dropped unwritten" $recorder \
  '  if (serial) EndSpan(*serial, now_us, Failed("cancelled"));' \
  '  if (serial) Forget(*serial);'
fault "trace: a cancellation taken for the other side's request" $recorder \
  '    Cancel(asking, facts.request_id, now_us);' \
  '    Cancel(answered, facts.request_id, now_us);'
fault "trace: a cancellation ends a span whose answer is on its way" $recorder \
  '    if (!spans_.at(it->second).answer_pending) return it->second;' \
  '    return it->second;'
fault "trace: an error answer not marked as an error" $recorder \
  '    outcome.error_type = outcome.status_code;' \
  ''
fault "trace: a failed tool result not marked as an error" $recorder \
  '  } else if (seen.tool_error) {' \
  '  } else if (false) {'
fault "trace: progress counted on the other side's request" $recorder \
  '    CountProgress(answered, SeenOf(facts).notice_progress_token);' \
  '    CountProgress(asking, SeenOf(facts).notice_progress_token);'
fault "trace: a browser's request written as kind SERVER" $recorder \
  '  span.kind = open.side == Side::kClient ? SpanKind::kServer : SpanKind::kClient;' \
  '  span.kind = SpanKind::kServer;'
fault "trace: spans left open at the end not written" $recorder \
  '      EndSpan(serial, now_us, Failed("unanswered"));' \
  '      Forget(serial);'
fault "trace: a request whose line never ended written at the end" $recorder \
  '    if (spans_.begin()->second.confirmed) {' \
  '    if (true) {'
fault "trace: a last line lacking only its line feed not counted" $recorder \
  '    if (stream->scanner.line_value_complete()) OnLineEnd(*stream, role, now_us, true);' \
  '    if (false) OnLineEnd(*stream, role, now_us, true);'
# The protocol version.
fault "trace: the initialize answer's version not taken" $recorder \
  '  if (span.method == kInitialize && !seen.protocol_version.empty()) {' \
  '  if (false) {'
fault "trace: the version an initialize asks for not taken" $recorder \
  'if (!seen.protocol_version.empty() && facts.method == kInitialize) {' \
  'if (false) {'
fault "trace: the session's version taken whatever its shape" $recorder \
  '      .protocol_version =
          VersionOrNothing(' \
  '      .protocol_version = ('
fault "trace: a request's own version taken whatever its shape" $recorder \
  '.meta_protocol_version = VersionOrNothing(facts.meta_protocol_version),' \
  '.meta_protocol_version = facts.meta_protocol_version,'
fault "trace: the session's version put before a request's own" $recorder \
  '      open.protocol_version.empty() ? protocol_version_ : open.protocol_version;' \
  '      protocol_version_.empty() ? open.protocol_version : protocol_version_;'
# The shim's answers and the browser's absence.
fault "trace: the browser's own answer marked as the shim's" $recorder \
  'found->second.side == Side::kClient &&
                               !found->second.browser_answered;' \
  'found->second.side == Side::kClient;'
fault "trace: answers marked as the shim's when it answers none" $recorder \
  'outcome.answered_by_shim = settings_.shim_answers && found' \
  'outcome.answered_by_shim = found'
fault "trace: a half line of the last channel read into the new one" $recorder \
  '  from_browser_ = Stream();' \
  ''
fault "trace: the shim's answers while away not counted" $recorder \
  '    if (away_since_us_) ++shim_answers_while_away_;' \
  ''
fault "trace: an absence from the start timed from its end" $recorder \
  '  if (!away_since_us_) away_since_us_ = settings_.anchor_us;' \
  '  if (!away_since_us_) away_since_us_ = now_us;'
fault "trace: the away span not written at the end" $recorder \
  '  if (away_since_us_) EndAway(now_us);
  ended_ = true;' \
  '  ended_ = true;'
# The token.
fault "trace: an id written with the token in it" $recorder \
  'StringAttribute("jsonrpc.request.id", hidden_.Redact(open.id_text))' \
  'StringAttribute("jsonrpc.request.id", open.id_text)'
fault "trace: a method written with the token in it" $recorder \
  '  const std::string method = hidden_.Redact(open.method);' \
  '  const std::string method = open.method;'
fault "trace: a tool's name written with the token in it" $recorder \
  '  const std::string target = hidden_.Redact(open.target);' \
  '  const std::string target = open.target;'
fault "trace: a later connection's token put in place of the first's" $recorder \
  'void TraceRecorder::HideSecret(const SecretShadow& shadow) { hidden_.Merge(shadow); }' \
  'void TraceRecorder::HideSecret(const SecretShadow& shadow) { hidden_ = shadow; }'
# FAULTS END

# How many times the text of fault $1 occurs in FILE.
occurrences() {
  local content rest
  content=$(<"$2")
  rest=${content//"${finds[$1]}"/}
  echo $(((${#content} - ${#rest}) / ${#finds[$1]}))
}

if $check_only; then
  bad=0
  for i in "${!names[@]}"; do
    count=$(occurrences "$i" "${files[$i]}")
    if [ "$count" -ne 1 ]; then
      printf '%-3s %-62s its text occurs %d times in %s\n' "$((i + 1))" "${names[$i]}" "$count" \
        "${files[$i]}"
      bad=$((bad + 1))
    fi
  done
  echo "${#names[@]} faults, $bad not found exactly once"
  [ "$bad" -eq 0 ]
  exit
fi

# The scratch tree: the worktree's files as they are now, committed or not.
mkdir -p "$work/tree"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' path; do
    [ -f "$path" ] || continue
    if ! cmp -s "$path" "$work/tree/$path" 2>/dev/null; then
      mkdir -p "$work/tree/$(dirname "$path")"
      cp "$path" "$work/tree/$path"
    fi
  done
cmake -S "$work/tree" -B "$work/build" -DHALVOREN_TESTS=ON >"$work/configure.log" 2>&1 || {
  echo "sim-faults: configuring failed, see $work/configure.log" >&2
  exit 1
}

# The files the faults change, as they were when the run began: the worktree may change
# meanwhile.
mkdir -p "$work/pristine"
for file in "${files[@]}"; do
  mkdir -p "$work/pristine/$(dirname "$file")"
  cp "$work/tree/$file" "$work/pristine/$file"
done

# Puts back the files the faults change in the scratch tree, whatever happened.
restore() {
  local file
  for file in "${files[@]}"; do
    cmp -s "$work/pristine/$file" "$work/tree/$file" || cp "$work/pristine/$file" "$work/tree/$file"
  done
}
trap restore EXIT

# The seeds run of simulation $1 (session or trace).
seeds_of() {
  if [ "$1" = trace ]; then echo "$trace_seeds"; else echo "$session_seeds"; fi
}

# Builds the simulators $@ (session, trace).
build() {
  local targets=() simulation
  for simulation in "$@"; do targets+=(--target "halvoren_${simulation}_sim"); done
  cmake --build "$work/build" -j "$jobs" "${targets[@]}" >"$work/build.log" 2>&1
}

# Runs simulator $1; on a broken invariant prints the seed and what broke, and fails.
run() {
  if "$work/build/tests/halvoren_$1_sim" --seeds="$(seeds_of "$1")" --first=1 \
    >"$work/run.log" 2>&1; then
    return 0
  fi
  grep -m1 '^seed [0-9]* broke an invariant' "$work/run.log" |
    sed 's/^seed \([0-9]*\) broke an invariant at \([0-9]*us\), step [0-9]*: /\1 (\2): /' ||
    echo "? (the simulator failed: $(tail -1 "$work/run.log"))"
  return 1
}

restore
if ! build session trace; then
  echo "sim-faults: the unchanged tree does not build, see $work/build.log" >&2
  exit 1
fi
for simulation in session trace; do
  if ! baseline=$(run "$simulation"); then
    echo "sim-faults: the unchanged tree breaks an invariant of the $simulation simulation at" \
      "seed $baseline" >&2
    exit 1
  fi
  echo "unchanged tree: $simulation simulation, $(seeds_of "$simulation") seeds," \
    "every invariant held"
done

caught=0
missed=0
errors=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && continue
  [ "$((i + 1))" -lt "${range%-*}" ] || [ "$((i + 1))" -gt "${range#*-}" ] && continue
  file=${files[$i]}
  find=${finds[$i]}
  simulation=${simulations[$i]}
  content=$(<"$work/pristine/$file")
  count=$(occurrences "$i" "$work/pristine/$file")
  if [ "$count" -ne 1 ]; then
    printf '%-3s %-62s ERROR: its text occurs %d times in %s\n' "$((i + 1))" "$name" "$count" "$file"
    errors=$((errors + 1))
    continue
  fi
  printf '%s\n' "${content/"$find"/"${replacements[$i]}"}" >"$work/tree/$file"
  if ! build "$simulation"; then
    printf '%-3s %-62s ERROR: does not build (%s)\n' "$((i + 1))" "$name" "$work/build.log"
    errors=$((errors + 1))
    restore
    continue
  fi
  if seed=$(run "$simulation"); then
    printf '%-3s %-62s MISSED in seeds 1 to %s\n' "$((i + 1))" "$name" \
      "$(seeds_of "$simulation")"
    missed=$((missed + 1))
  else
    printf '%-3s %-62s caught: seed %s\n' "$((i + 1))" "$name" "${seed:0:150}"
    caught=$((caught + 1))
  fi
  restore
done
restore
build session trace || true
echo "$((caught + missed + errors)) faults: $caught caught, $missed missed, $errors not applied"
[ "$missed" -eq 0 ] && [ "$errors" -eq 0 ]
exit
}
