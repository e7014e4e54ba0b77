/*
 * Follows the messages passing between client and browser and turns each traced request into one
 * OTLP line. Feed runs a stream's bytes through its scanner; a request opens a span at once, but
 * an answer waits on its stream until the line ends well formed, and only then does EndSpan build
 * the finished span. The browser's stream opens and ends no spans: it only marks which of the
 * client's requests the browser itself answered. Open spans live in spans_ by serial, with by_id_
 * and by_progress_ as indexes that Forget keeps in step. Finished lines gather in lines_ until
 * TakeLines, and after OnEnd further bytes are ignored.
 */
#include "trace/trace_recorder.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "rpc/message_id.h"
#include "rpc/message_scanner.h"
#include "trace/otlp_line.h"

namespace halvoren {
namespace {

constexpr std::string_view kToolsCall = "tools/call";
constexpr std::string_view kPromptsGet = "prompts/get";
constexpr std::string_view kInitialize = "initialize";
constexpr std::string_view kCancelled = "notifications/cancelled";
constexpr std::string_view kProgress = "notifications/progress";

// What the recorder takes of a message beyond its method and id.
struct Seen {
  std::string_view target;
  std::string_view traceparent;
  std::string_view progress_token;
  std::string_view notice_progress_token;
  std::string_view error_code;
  bool tool_error = false;
  std::string_view protocol_version;
  std::string_view meta_protocol_version;
};

// A protocol version names the day its revision was fixed, "2025-06-18": a text of another shape
// is no version, and may be anything a peer chose to put there.
std::string_view VersionOrNothing(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd";
  // The equal length lets the loop index kShape by the same i. "2025-6-18" has nine characters and
  // fails here; "2025/06/18" fails in the loop at its first slash.
  if (text.size() != kShape.size()) return {};
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != '-') return {};
  }
  return text;
}

// Both version fields pass the shape check here, so a version that reaches a span is either empty
// or ten characters of digits and dashes. The one in the params wins over the one in the result.
Seen SeenOf(const MessageFacts& facts) {
  return Seen{
      .target = facts.params_name,
      .traceparent = facts.meta_traceparent,
      .progress_token = facts.meta_progress_token,
      .notice_progress_token = facts.params_progress_token,
      .error_code = facts.error_code,
      .tool_error = facts.result_is_error,
      .protocol_version =
          VersionOrNothing(facts.params_protocol_version.empty() ? facts.result_protocol_version
                                                                 : facts.params_protocol_version),
      .meta_protocol_version = VersionOrNothing(facts.meta_protocol_version),
  };
}

// The text of an id as jsonrpc.request.id gives it: a string's value, a number as written.
std::string IdText(std::string_view raw_id) {
  if (raw_id.empty() || raw_id.front() != '"') return std::string(raw_id);
  const std::optional<JsonValue> value = ParseJson(raw_id);
  const std::string* text = value ? std::get_if<std::string>(&value->storage) : nullptr;
  return text ? *text : std::string();
}

// Upper-case digits give -1 too, which makes FromHex refuse them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex into bytes; false at any other character.
template <size_t N>
bool FromHex(std::string_view hex, std::array<uint8_t, N>& out) {
  // The exact length keeps both reads below inside the text. On a later failure `out` may already
  // be partly written, so callers must not use it after false.
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "4b" gives 4 << 4 | 11, which is 75.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// A W3C traceparent "VV-TRACEID-PARENTID-FF": version ff is invalid, and version 00 has nothing
// after the flags; a later version may add fields after a dash. Ids of zeros are invalid.
bool ParseTraceparent(std::string_view text, TraceId& trace_id, SpanId& parent) {
  // Two characters of version, 32 of trace id, 16 of parent id and two of flags, with three dashes
  // between them, make 55; the dashes fall at 2, 35 and 52. Checking the length first keeps these
  // reads and the substr calls below in range.
  if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return false;
  std::array<uint8_t, 1> version{};
  std::array<uint8_t, 1> flags{};
  if (!FromHex(text.substr(0, 2), version) || version[0] == 0xFF) return false;
  if (!FromHex(text.substr(3, 32), trace_id) || !FromHex(text.substr(36, 16), parent) ||
      !FromHex(text.substr(53, 2), flags)) {
    return false;
  }
  if (version[0] == 0 ? text.size() != 55 : text.size() > 55 && text[55] != '-') return false;
  return !AllZero(trace_id) && !AllZero(parent);
}

// Leaves the response size and status code unset, so EndSpan writes only an error type for a
// request that ended without an answer.
TraceRecorder::Outcome Failed(std::string error_type) {
  TraceRecorder::Outcome outcome;
  outcome.error_type = std::move(error_type);
  return outcome;
}

// The side's mark keeps the client's id 1 apart from the browser's id 1 in the shared indexes. It
// also means that a real key is never empty, so an empty result can stand for "no usable id".
std::string KeyOf(char side, std::string_view raw) {
  const std::optional<std::string> key = IdKey(raw);
  if (!key) return std::string();
  std::string keyed(1, side);
  keyed += *key;
  return keyed;
}

}  // namespace

TraceRecorder::TraceRecorder(TraceSettings settings)
    : settings_(std::move(settings)), random_state_(settings_.seed) {
  // The session id is the first draw from the generator, so with a given seed the later ids depend
  // on the order in which spans ask for them. The seed is read from settings_ because the
  // parameter has been moved from by then.
  TraceId id = NewTraceId();
  session_id_ = HexOf(id.data(), id.size());
}

// ---------------------------------------------------------------------------------------------
// Events.

void TraceRecorder::OnFromClient(int64_t now_us, std::string_view bytes) {
  Feed(from_client_, StreamRole::kFromClient, now_us, bytes);
}

void TraceRecorder::OnToClient(int64_t now_us, std::string_view bytes) {
  Feed(to_client_, StreamRole::kToClient, now_us, bytes);
}

void TraceRecorder::OnFromBrowser(int64_t now_us, std::string_view bytes) {
  Feed(from_browser_, StreamRole::kFromBrowser, now_us, bytes);
}

void TraceRecorder::OnChannelOpened(int64_t /*now_us*/) {
  // The old channel's unfinished line will never end, so its marks are taken back before the
  // stream is replaced. A mark left set would make OnMessage take the span as already listed, and
  // the browser's answer on the new channel would not be counted.
  for (const uint64_t serial : from_browser_.line_browser_answers) {
    const auto found = spans_.find(serial);
    if (found != spans_.end()) found->second.browser_answer_on_line = false;
  }
  from_browser_ = Stream();
}

void TraceRecorder::OnBrowserLost(int64_t now_us) {
  // A second loss without a return between keeps the first time, so the away span covers the whole
  // absence.
  if (ended_ || away_since_us_) return;
  away_since_us_ = now_us;
  shim_answers_while_away_ = 0;
}

void TraceRecorder::OnBrowserBack(int64_t now_us) {
  if (ended_) return;
  // Back without lost: the browser was not there when the run began.
  if (!away_since_us_) away_since_us_ = settings_.anchor_us;
  EndAway(now_us);
}

void TraceRecorder::OnEnd(int64_t now_us) {
  if (ended_) return;
  // A last line that lacks only its line feed was whole for its reader.
  for (auto [stream, role] : {std::pair{&from_client_, StreamRole::kFromClient},
                              std::pair{&to_client_, StreamRole::kToClient}}) {
    // This comes before the sweep below, so that requests on such a line are confirmed and answers
    // on it end their spans properly instead of leaving them "unanswered".
    if (stream->scanner.line_value_complete()) OnLineEnd(*stream, role, now_us, true);
  }
  // EndSpan and Forget both erase the span, so the first element is a new one each time round. A
  // request still unconfirmed sat on a line that never became whole, and leaves no trace.
  while (!spans_.empty()) {
    const uint64_t serial = spans_.begin()->first;
    if (spans_.begin()->second.confirmed) {
      EndSpan(serial, now_us, Failed("unanswered"));
    } else {
      Forget(serial);
    }
  }
  // Last, since spans ended above may still add to the count of the shim's answers that this span
  // reports.
  if (away_since_us_) EndAway(now_us);
  ended_ = true;
}

// Redaction happens when a span ends, so a secret learned now is also hidden in requests already
// open. Lines already made are not changed.
void TraceRecorder::HideSecret(const SecretShadow& shadow) { hidden_.Merge(shadow); }

// The exchange leaves lines_ empty, so a line is handed out once.
std::vector<std::string> TraceRecorder::TakeLines() { return std::exchange(lines_, {}); }

// ---------------------------------------------------------------------------------------------
// Following the streams.

void TraceRecorder::Feed(Stream& stream, StreamRole role, int64_t now_us, std::string_view bytes) {
  if (ended_) return;
  size_t pos = 0;
  for (;;) {
    const size_t from = pos;
    const MessageScanner::Event event = stream.scanner.Scan(bytes, pos);
    // The count lives in the stream because a message may arrive over several calls: 30 bytes in
    // one and 12 in the next make a size of 42. It restarts after each message and at each line
    // end.
    stream.since_message += pos - from;
    if (event == MessageScanner::Event::kNone) return;
    if (event == MessageScanner::Event::kMessage) {
      OnMessage(stream, role, now_us, stream.scanner.facts(), stream.since_message);
      stream.since_message = 0;
    } else {
      stream.since_message = 0;
      OnLineEnd(stream, role, now_us, stream.scanner.line_well_formed());
    }
  }
}

void TraceRecorder::OnMessage(Stream& stream, StreamRole role, int64_t now_us,
                              const MessageFacts& facts, uint64_t bytes) {
  // Whose requests this stream carries, and whose answers.
  const Side asking = role == StreamRole::kFromClient ? Side::kClient : Side::kBrowser;
  // A stream carries one side's requests and the answers to the other's: what the client sends
  // answers the browser, and what is written to the client answers the client.
  const Side answered = role == StreamRole::kFromClient ? Side::kBrowser : Side::kClient;
  if (role == StreamRole::kFromBrowser) {
    if (!facts.IsResponse()) return;
    // Each span once, so that a line repeating an id cannot grow the list.
    const std::optional<uint64_t> serial = FindAnswered(Side::kClient, facts.id);
    if (serial && !std::exchange(spans_[*serial].browser_answer_on_line, true)) {
      stream.line_browser_answers.push_back(*serial);
    }
    return;
  }
  if (facts.IsRequest()) {
    OpenRequest(stream, asking, now_us, facts, bytes);
  } else if (facts.IsResponse()) {
    AnswerOnLine(stream, answered, facts, bytes);
  } else if (facts.has_method && facts.method == kCancelled) {
    // A cancellation the client sends is of its own request; one written to the client (by the
    // browser, or by the shim for a browser gone) is of the browser's.
    Cancel(asking, facts.request_id, now_us);
  } else if (facts.has_method && facts.method == kProgress) {
    // Progress flows towards the side that asked.
    CountProgress(answered, SeenOf(facts).notice_progress_token);
  }
}

void TraceRecorder::OnLineEnd(Stream& stream, StreamRole /*role*/, int64_t now_us,
                              bool well_formed) {
  // The span may be gone already, as when a cancellation on the same line ended it. On a malformed
  // line its requests are forgotten without a trace.
  for (const uint64_t serial : stream.line_requests) {
    if (!spans_.contains(serial)) continue;
    if (well_formed) {
      spans_[serial].confirmed = true;
    } else {
      Forget(serial);
    }
  }
  stream.line_requests.clear();
  for (const PendingAnswer& answer : stream.line_answers) {
    const auto found = spans_.find(answer.serial);
    if (found == spans_.end()) continue;
    // Cleared even when the line was malformed: that answer is dropped, and the span must be open
    // to a later one.
    found->second.answer_pending = false;
    if (!well_formed) continue;
    Outcome outcome = answer.outcome;
    // Decided only now, at the end of the line, from what the browser's stream has shown so far: a
    // client's request that the browser has not answered on a finished line was answered by the
    // shim.
    outcome.answered_by_shim = settings_.shim_answers && found->second.side == Side::kClient &&
                               !found->second.browser_answered;
    EndSpan(answer.serial, now_us, outcome);
  }
  stream.line_answers.clear();
  for (const uint64_t serial : stream.line_browser_answers) {
    const auto found = spans_.find(serial);
    if (found == spans_.end()) continue;
    found->second.browser_answer_on_line = false;
    if (well_formed) found->second.browser_answered = true;
  }
  stream.line_browser_answers.clear();
}

void TraceRecorder::OpenRequest(Stream& stream, Side side, int64_t now_us,
                                const MessageFacts& facts, uint64_t bytes) {
  // Bounds the memory that unanswered requests can hold. A request past the bound is not traced,
  // and its answer later finds no span of its own.
  if (spans_.size() >= kMaxOpenSpans) return;
  const char side_mark = side == Side::kClient ? 'c' : 'b';
  std::string id_key = KeyOf(side_mark, facts.id);
  if (id_key.empty()) return;
  const Seen seen = SeenOf(facts);
  OpenSpan span;
  span.side = side;
  span.method = facts.method;
  span.id_text = IdText(facts.id);
  span.id_number = IdAsDouble(facts.id);
  span.protocol_version = std::string(seen.meta_protocol_version);
  if (facts.method == kToolsCall || facts.method == kPromptsGet) {
    span.target = std::string(seen.target);
    span.target_attribute = facts.method == kToolsCall ? "gen_ai.tool.name" : "gen_ai.prompt.name";
  }
  if (!seen.protocol_version.empty() && facts.method == kInitialize) {
    // The version the client asks for holds until the answer to initialize names one, which then
    // replaces it in AnswerOnLine.
    protocol_version_ = std::string(seen.protocol_version);
  }
  // Parsed into locals because ParseTraceparent may fill in the trace id before it fails on a
  // later field; the span must not keep half of a refused header.
  TraceId trace_id{};
  SpanId parent{};
  if (ParseTraceparent(seen.traceparent, trace_id, parent)) {
    span.trace_id = trace_id;
    span.parent_span_id = parent;
  } else {
    span.trace_id = NewTraceId();
  }
  span.span_id = NewSpanId();
  span.start_us = now_us;
  span.request_bytes = bytes;
  const uint64_t serial = next_serial_++;
  if (!seen.progress_token.empty()) {
    std::string progress_key = KeyOf(side_mark, seen.progress_token);
    // The first open request with a token keeps it. A later one with the same token gets no
    // progress_key, so ending it can't remove the first one's entry.
    if (!progress_key.empty() && !by_progress_.contains(progress_key)) {
      by_progress_[progress_key] = serial;
      span.progress_key = std::move(progress_key);
    }
  }
  // The index takes a copy of the key here, before the next line moves it into the span. Several
  // open requests may share one id, so an entry is told apart by its serial.
  by_id_.emplace(id_key, serial);
  span.id_key = std::move(id_key);
  spans_.emplace(serial, std::move(span));
  stream.line_requests.push_back(serial);
}

void TraceRecorder::AnswerOnLine(Stream& stream, Side side, const MessageFacts& facts,
                                 uint64_t bytes) {
  const std::optional<uint64_t> serial = FindAnswered(side, facts.id);
  if (!serial) return;
  OpenSpan& span = spans_[*serial];
  // Hides the span from FindOpen and FindAnswered until the line ends, so a second answer with the
  // same id on this line goes to the next such request, or to none.
  span.answer_pending = true;
  const Seen seen = SeenOf(facts);
  Outcome outcome;
  outcome.response_bytes = bytes;
  // An error without a code is given as "_OTHER". A tool's own failure is a successful response at
  // the protocol level, so it sets an error type but no status code.
  if (facts.has_error) {
    outcome.status_code = seen.error_code.empty() ? "_OTHER" : std::string(seen.error_code);
    outcome.error_type = outcome.status_code;
  } else if (seen.tool_error) {
    outcome.error_type = "tool_error";
  }
  if (span.method == kInitialize && !seen.protocol_version.empty()) {
    protocol_version_ = std::string(seen.protocol_version);
  }
  stream.line_answers.push_back(PendingAnswer{.serial = *serial, .outcome = std::move(outcome)});
}

void TraceRecorder::Cancel(Side side, std::string_view request_id, int64_t now_us) {
  const std::optional<uint64_t> serial = FindOpen(side, request_id);
  // The span ends here and not at the line's end. An answer that still comes finds it gone and is
  // ignored, unless another open request matches its id.
  if (serial) EndSpan(*serial, now_us, Failed("cancelled"));
}

void TraceRecorder::CountProgress(Side side, std::string_view token) {
  const std::string key = KeyOf(side == Side::kClient ? 'c' : 'b', token);
  if (key.empty()) return;
  const auto found = by_progress_.find(key);
  // Only a token in the index is counted, and Forget removes a span's token with it, so the lookup
  // in spans_ finds an open span.
  if (found != by_progress_.end()) ++spans_[found->second].progress;
}

// The oldest open span of `side` under an id equal to `raw_id`, none whose answer is on the line
// in progress.
std::optional<uint64_t> TraceRecorder::FindOpen(Side side, std::string_view raw_id) const {
  const std::string key = KeyOf(side == Side::kClient ? 'c' : 'b', raw_id);
  if (key.empty()) return std::nullopt;
  const auto [begin, end] = by_id_.equal_range(key);
  for (auto it = begin; it != end; ++it) {
    if (!spans_.at(it->second).answer_pending) return it->second;
  }
  return std::nullopt;
}

// The span an answer under `raw_id` ends: as FindOpen, or, for the client's requests, the oldest
// whose numeric id has the same nearest double, as the session keeper takes it (a browser that
// holds ids as doubles answers so, and the client takes that for the answer).
std::optional<uint64_t> TraceRecorder::FindAnswered(Side side, std::string_view raw_id) const {
  // An exact match goes first, so that two open ids with the same double are not confused when the
  // answer is precise. An answer under 9007199254740992 has no exact match for a request
  // 9007199254740993, but both have the double 2^53, so the loop below finds it.
  if (const std::optional<uint64_t> exact = FindOpen(side, raw_id)) return exact;
  if (side != Side::kClient) return std::nullopt;
  const std::optional<double> number = IdAsDouble(raw_id);
  if (!number) return std::nullopt;
  for (const auto& [serial, span] : spans_) {
    if (span.side == side && span.id_number == number && !span.answer_pending) return serial;
  }
  return std::nullopt;
}

void TraceRecorder::Forget(uint64_t serial) {
  const auto found = spans_.find(serial);
  if (found == spans_.end()) return;
  const auto [begin, end] = by_id_.equal_range(found->second.id_key);
  for (auto it = begin; it != end; ++it) {
    // Only this span's entry goes; others under the same id stay. The erased iterator can't be
    // advanced, so the loop must stop here.
    if (it->second == serial) {
      by_id_.erase(it);
      break;
    }
  }
  if (!found->second.progress_key.empty()) by_progress_.erase(found->second.progress_key);
  spans_.erase(found);
}

// ---------------------------------------------------------------------------------------------
// Ending spans.

void TraceRecorder::EndSpan(uint64_t serial, int64_t now_us, const Outcome& outcome) {
  const auto found = spans_.find(serial);
  if (found == spans_.end()) return;
  // A reference into spans_, so Forget may run only after the last use of `open`.
  const OpenSpan& open = found->second;
  FinishedSpan span;
  span.trace_id = open.trace_id;
  span.span_id = open.span_id;
  span.parent_span_id = open.parent_span_id;
  // Redacted copies go into the output, while comparisons such as the one with kToolsCall use the
  // text as it came.
  const std::string method = hidden_.Redact(open.method);
  const std::string target = hidden_.Redact(open.target);
  span.name = method;
  if (!target.empty()) {
    span.name += ' ';
    span.name += target;
  }
  // The shim serves the client's requests, and for the browser's it is on the asking side.
  span.kind = open.side == Side::kClient ? SpanKind::kServer : SpanKind::kClient;
  span.start_unix_ns = UnixNanos(open.start_us);
  // A clock reading before the start gives a span of no length instead of a negative one.
  span.end_unix_ns = UnixNanos(std::max(now_us, open.start_us));
  JsonArray& attributes = span.attributes;
  attributes.push_back(StringAttribute("mcp.method.name", method));
  attributes.push_back(StringAttribute("jsonrpc.request.id", hidden_.Redact(open.id_text)));
  if (!target.empty()) {
    attributes.push_back(StringAttribute(std::string(open.target_attribute), target));
  }
  if (open.method == kToolsCall) {
    attributes.push_back(StringAttribute("gen_ai.operation.name", "execute_tool"));
  }
  // A request of the stateless era names its own version; else the session's counts.
  const std::string& version =
      open.protocol_version.empty() ? protocol_version_ : open.protocol_version;
  if (!version.empty()) {
    attributes.push_back(StringAttribute("mcp.protocol.version", hidden_.Redact(version)));
  }
  attributes.push_back(StringAttribute("mcp.session.id", session_id_));
  attributes.push_back(StringAttribute("network.transport", "pipe"));
  if (!outcome.error_type.empty()) {
    attributes.push_back(StringAttribute("error.type", hidden_.Redact(outcome.error_type)));
    span.error = true;
  }
  if (!outcome.status_code.empty()) {
    attributes.push_back(
        StringAttribute("rpc.response.status_code", hidden_.Redact(outcome.status_code)));
  }
  attributes.push_back(
      IntAttribute("halvoren.request.size", static_cast<int64_t>(open.request_bytes)));
  if (outcome.response_bytes) {
    attributes.push_back(
        IntAttribute("halvoren.response.size", static_cast<int64_t>(*outcome.response_bytes)));
  }
  if (open.progress > 0)
    attributes.push_back(IntAttribute("halvoren.progress.count", open.progress));
  if (outcome.answered_by_shim) {
    attributes.push_back(BoolAttribute("halvoren.answered_by_shim", true));
    // Counts towards the away span only while the browser is gone; EndAway reports the sum and
    // resets it.
    if (away_since_us_) ++shim_answers_while_away_;
  }
  Forget(serial);
  Emit(std::move(span));
}

// away_since_us_ must be set, as it is dereferenced unchecked; both callers see to that. Resetting
// it lets the next loss begin a new span.
void TraceRecorder::EndAway(int64_t now_us) {
  FinishedSpan span;
  span.trace_id = NewTraceId();
  span.span_id = NewSpanId();
  span.name = std::string(kAwaySpanName);
  span.kind = SpanKind::kInternal;
  span.start_unix_ns = UnixNanos(*away_since_us_);
  span.end_unix_ns = UnixNanos(std::max(now_us, *away_since_us_));
  span.attributes.push_back(StringAttribute("mcp.session.id", session_id_));
  span.attributes.push_back(IntAttribute("halvoren.shim_answers", shim_answers_while_away_));
  away_since_us_.reset();
  shim_answers_while_away_ = 0;
  Emit(std::move(span));
}

void TraceRecorder::Emit(FinishedSpan span) {
  lines_.push_back(OtlpLine(settings_.resource, span));
}

int64_t TraceRecorder::UnixNanos(int64_t now_us) const {
  // Microseconds since the anchor, made nanoseconds and added to the anchor's wall time: 250 past
  // an anchor of 5000000 ns gives 5250000. Span times thus follow the caller's clock, even if the
  // wall clock is changed during the run.
  return settings_.anchor_unix_ns + (now_us - settings_.anchor_us) * 1000;
}

// SplitMix64: small, and one seed gives the same ids on every compiler and library.
uint64_t TraceRecorder::NextRandom() {
  uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

SpanId TraceRecorder::NewSpanId() {
  SpanId id{};
  // The id starts as zeros, so the loop runs at least once, and it draws again if the result is
  // the invalid all-zero id.
  while (AllZero(id)) {
    const uint64_t value = NextRandom();
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return id;
}

TraceId TraceRecorder::NewTraceId() {
  TraceId id{};
  while (AllZero(id)) {
    const uint64_t high = NextRandom();
    const uint64_t low = NextRandom();
    for (size_t i = 0; i < 8; ++i) {
      // Shifts take the low byte first whatever the machine's byte order, so a seed gives the same
      // ids everywhere.
      id[i] = static_cast<uint8_t>(high >> (8 * i));
      id[8 + i] = static_cast<uint8_t>(low >> (8 * i));
    }
  }
  return id;
}

}  // namespace halvoren
