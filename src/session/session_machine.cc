#include "session/session_machine.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/printable.h"
#include "json/json.h"
#include "report/failure_report.h"
#include "rpc/error_answers.h"
#include "rpc/message_id.h"
#include "rpc/message_scanner.h"

namespace halvoren {
namespace {

constexpr std::string_view kInitializedLine =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
constexpr std::string_view kToolsChangedLine =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
    "\n";
constexpr std::string_view kInitializeMethod = "initialize";
constexpr std::string_view kInitializedMethod = "notifications/initialized";
constexpr std::string_view kCancelledMethod = "notifications/cancelled";
constexpr std::string_view kListenMethod = "subscriptions/listen";
constexpr std::string_view kAcknowledgedMethod = "notifications/subscriptions/acknowledged";
constexpr std::string_view kToolCallMethod = "tools/call";

int64_t Micros(int ms) { return int64_t{ms} * 1000; }

std::string_view WithoutLineFeed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// What an answer to an opening says: a result and the version it names, or an error's words.
SessionMachine::OpeningAnswer OpeningAnswerOf(const MessageFacts& facts) {
  SessionMachine::OpeningAnswer answer;
  answer.accepted = facts.has_result && !facts.has_error;
  if (!facts.result_protocol_version.empty()) answer.version = facts.result_protocol_version;
  answer.refusal = facts.error_message;
  return answer;
}

std::string ReplayKey() { return IdKey('"' + std::string(kReplayId) + '"').value_or(""); }

// The line of a well-formed batch without the members that are the messages (object members, in
// their order) at `dropped`, the other bytes as they were; empty when no member is left.
std::string BatchWithout(std::string_view line, const std::vector<size_t>& dropped) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string members;
  size_t first_begin = std::string_view::npos;
  size_t last_end = 0;
  size_t message = 0;
  size_t pos = line.find('[') + 1;
  while (pos < line.size()) {
    while (is_space(line[pos])) ++pos;
    if (line[pos] == ']') break;
    const size_t begin = pos;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    size_t end = pos;
    for (; pos < line.size(); ++pos) {
      const char c = line[pos];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          end = pos + 1;
        }
        continue;
      }
      if (depth == 0 && (c == ',' || c == ']')) break;
      if (c == '"') in_string = true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      if (!is_space(c)) end = pos + 1;
    }
    if (first_begin == std::string_view::npos) first_begin = begin;
    last_end = end;
    const bool is_message = line[begin] == '{';
    if (!is_message || std::find(dropped.begin(), dropped.end(), message) == dropped.end()) {
      if (!members.empty()) members += ',';
      members += line.substr(begin, end - begin);
    }
    if (is_message) ++message;
    if (pos < line.size() && line[pos] == ',') ++pos;
  }
  if (members.empty()) return members;
  return std::string(line.substr(0, first_begin)) + members + std::string(line.substr(last_end));
}

}  // namespace

void SessionMachine::LineCopy::Add(std::string_view bytes) {
  if (overflow || text.size() + bytes.size() > kMaxKeptLineBytes + 1) {
    overflow = true;
    return;
  }
  text += bytes;
}

void SessionMachine::LineCopy::Clear() {
  text.clear();
  overflow = false;
}

SessionMachine::SessionMachine(int64_t now_us, StartUpOutcome first)
    : now_us_(now_us),
      reason_{.code = std::string(kInFlightCode), .message = std::string(kClosedMessage)},
      replay_key_(ReplayKey()) {
  if (first.admitted) {
    Admit(std::move(first));
  } else {
    state_ = LateWait{.until_us = now_us + Micros(kLateBrowserWaitMs),
                      .failure = {.code = std::move(first.failure_code),
                                  .message = std::move(first.failure_message),
                                  .exit_status = first.exit_status}};
    retry_.backoff_ms = kFirstRetryMs;
    retry_.next_attempt_us = now_us + Micros(kFirstRetryMs);
  }
  Step();
}

// ---------------------------------------------------------------------------------------------
// Events.

void SessionMachine::OnClientBytes(int64_t now_us, std::string_view bytes) {
  if (!BeginEvent(now_us)) return;
  event_bytes_ = bytes;
  event_from_client_ = true;
  ScanClient(bytes);
  EndEvent();
}

void SessionMachine::OnClientEnd(int64_t now_us) {
  if (!BeginEvent(now_us)) return;
  input_open_ = false;
  if (const LateWait* late = std::get_if<LateWait>(&state_)) {
    actions_.write_recorded_report = true;
    End(late->failure.exit_status);
  } else if (const FailedRun* failed = std::get_if<FailedRun>(&state_)) {
    End(failed->exit_status);
  } else if (In<Away>()) {
    // Nobody is left to reconnect for.
    End(0);
  } else {
    channel_->quiet_until_us = now_us + Micros(kSessionQuietMs);
  }
  EndEvent();
}

void SessionMachine::OnClientHangUp(int64_t now_us) {
  if (!BeginEvent(now_us)) return;
  // While the late browser is awaited, a client that has gone ends the run as without the
  // switch; elsewhere its end is read in its turn, unless it is never read again (ClientGone).
  if (LateWait* late = std::get_if<LateWait>(&state_)) {
    actions_.write_recorded_report = true;
    reason_ = {.code = std::move(late->failure.code), .message = std::move(late->failure.message)};
    state_ = FailedRun{.exit_status = late->failure.exit_status};
  } else {
    client_hung_up_ = true;
    if (channel_ && !channel_->write_failed) {
      channel_->quiet_until_us = now_us + Micros(kSessionQuietMs);
    }
  }
  EndEvent();
}

void SessionMachine::OnBrowserBytes(int64_t now_us, std::string_view bytes) {
  if (!BeginEvent(now_us)) return;
  if (channel_) {
    if (channel_->write_failed || !input_open_ || client_hung_up_)
      channel_->quiet_until_us = now_us + Micros(kSessionQuietMs);
    event_bytes_ = bytes;
    event_from_client_ = false;
    ScanBrowser(bytes);
  }
  EndEvent();
}

void SessionMachine::OnBrowserEnd(int64_t now_us) {
  if (!BeginEvent(now_us)) return;
  if (channel_) Lose(kInFlightCode, kClosedMessage);
  EndEvent();
}

void SessionMachine::OnBrowserWriteFailed(int64_t now_us) {
  if (!BeginEvent(now_us)) return;
  if (channel_ && !channel_->write_failed) {
    // What the browser sent before it stopped reading is delivered before the loss counts.
    channel_->write_failed = true;
    channel_->quiet_until_us = now_us + Micros(kSessionQuietMs);
  }
  EndEvent();
}

void SessionMachine::OnAttempt(int64_t now_us, StartUpOutcome outcome) {
  if (!BeginEvent(now_us)) return;
  LateWait* late = std::get_if<LateWait>(&state_);
  Away* away = std::get_if<Away>(&state_);
  if (late) late->attempt_running = false;
  if (away) away->attempt_running = false;
  if (channel_ || (!away && !late)) {
    // Not asked for: nothing to take it for.
  } else if (outcome.admitted) {
    Admit(std::move(outcome));
  } else {
    reason_ = {.code = outcome.failure_code,
               .message = outcome.failure_message + std::string(kAwaySuffix)};
    // An attempt may have taken its whole patience (a browser that takes the connection and
    // never answers the hello): the client is read and answered before the next one.
    if (retry_.backoff_ms > 0) {
      retry_.next_attempt_us =
          std::max(retry_.next_attempt_us, now_us_ + Micros(retry_.backoff_ms));
    }
    if (late) {
      late->failure = {.code = std::move(outcome.failure_code),
                       .message = std::move(outcome.failure_message),
                       .exit_status = outcome.exit_status};
    }
  }
  EndEvent();
}

void SessionMachine::OnTime(int64_t now_us) {
  if (!BeginEvent(now_us)) return;
  EndEvent();
}

SessionActions SessionMachine::TakeActions() {
  SessionActions taken = std::move(actions_);
  actions_ = SessionActions();
  // What to wait for stays true until the next event.
  actions_.read_client = taken.read_client;
  actions_.read_browser = taken.read_browser;
  actions_.wake_at_us = taken.wake_at_us;
  return taken;
}

bool SessionMachine::BeginEvent(int64_t now_us) {
  if (In<Ended>()) return false;
  // Views left untaken by the caller become copies, so that order and bytes stay right.
  if (!actions_.pass_to_client.empty()) {
    actions_.to_client += actions_.pass_to_client;
    actions_.pass_to_client = {};
  }
  if (!actions_.pass_to_browser.empty()) {
    actions_.to_browser += actions_.pass_to_browser;
    actions_.pass_to_browser = {};
  }
  now_us_ = std::max(now_us_, now_us);
  event_bytes_ = {};
  passing_ = false;
  return true;
}

void SessionMachine::EndEvent() {
  Step();
  if (passing_ && pass_end_ == event_bytes_.size()) {
    (event_from_client_ ? actions_.pass_to_browser : actions_.pass_to_client) =
        event_bytes_.substr(pass_begin_);
    passing_ = false;
  }
  FlushPass();
  event_bytes_ = {};
}

// ---------------------------------------------------------------------------------------------
// Passing bytes on.

void SessionMachine::Pass(size_t from, size_t to) {
  if (from == to) return;
  if (passing_ && pass_end_ == from) {
    pass_end_ = to;
    return;
  }
  FlushPass();
  passing_ = true;
  pass_begin_ = from;
  pass_end_ = to;
}

void SessionMachine::FlushPass() {
  if (!passing_) return;
  (event_from_client_ ? actions_.to_browser : actions_.to_client) +=
      event_bytes_.substr(pass_begin_, pass_end_ - pass_begin_);
  passing_ = false;
}

void SessionMachine::ToClient(std::string_view bytes) {
  if (!event_from_client_) FlushPass();
  actions_.to_client += bytes;
}

void SessionMachine::ToBrowser(std::string_view bytes) {
  if (!channel_ || channel_->write_failed) return;
  if (event_from_client_) FlushPass();
  actions_.to_browser += bytes;
}

void SessionMachine::FlushDeferredAnswers() {
  if (!channel_) return;
  for (const DeferredLine& line : channel_->deferred) {
    ToClient(BuildLineAnswers(line.requests, line.batch, line.code, line.message));
  }
  channel_->deferred.clear();
}

void SessionMachine::Say(std::string_view line) { actions_.stderr_lines.emplace_back(line); }

// ---------------------------------------------------------------------------------------------
// The client's side.

void SessionMachine::ScanClient(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size() && !In<Ended>()) {
    if (!client_line_.started) {
      // A line goes to the browser only when it begins on a channel that takes it; one begun
      // before is the shim's to answer, whatever comes meanwhile.
      client_line_.started = true;
      // While the client may still answer requests of a lost channel's browser, its lines are
      // held to their end, so that such an answer is kept from the new browser.
      client_line_.to = !In<Connected>() || !channel_ || channel_->write_failed ? LineTo::kShim
                        : void_.requests.empty()                                ? LineTo::kBrowser
                                                                                : LineTo::kHeld;
    }
    const size_t from = pos;
    const MessageScanner::Event event = client_scanner_.Scan(bytes, pos);
    const std::string_view piece = bytes.substr(from, pos - from);
    if (client_line_.to == LineTo::kHeld &&
        client_line_.copy.text.size() + piece.size() > kMaxKeptLineBytes + 1) {
      // Too long to hold: it goes on as it comes, its first bytes first.
      ToBrowser(client_line_.copy.text);
      client_line_.copy.Add(piece);
      client_line_.to = LineTo::kBrowser;
      Pass(from, pos);
    } else if (client_line_.to == LineTo::kHeld) {
      client_line_.copy.Add(piece);
    } else if (client_line_.to == LineTo::kBrowser) {
      client_line_.copy.Add(piece);
      Pass(from, pos);
    }
    if (event == MessageScanner::Event::kMessage) OnClientMessage(client_scanner_.facts());
    if (event == MessageScanner::Event::kLineEnd) OnClientLineEnd();
  }
}

void SessionMachine::OnClientMessage(const MessageFacts& facts) {
  const size_t place = client_line_.messages++;
  if (facts.has_method && !facts.has_id) {
    if (facts.method == kCancelledMethod) {
      // The browser must not answer it, and neither does the shim.
      if (const std::optional<std::string> key = IdKey(facts.request_id)) {
        RemoveWaiting(*key);
        ForgetListen(*key);
        if (channel_) {
          for (DeferredLine& line : channel_->deferred) {
            std::erase_if(line.requests,
                          [&](const Waiting& request) { return request.key == *key; });
          }
        }
      }
    } else if (facts.method == kInitializedMethod) {
      client_line_.has_initialized = true;
    }
    return;
  }
  if (!facts.has_method && facts.has_id && (facts.has_result || facts.has_error)) {
    OnClientAnswer(facts, place);
    return;
  }
  if (!facts.IsRequest()) return;
  if (facts.method == kInitializeMethod) {
    stateful_ = true;
    client_line_.initialize = facts;
  } else if (facts.method == kListenMethod) {
    client_line_.listen = facts;
  }
  std::optional<std::string> key = IdKey(facts.id);
  std::optional<std::string> text = CanonicalId(facts.id);
  if (!key || !text) return;
  Waiting waiting{.key = std::move(*key),
                  .text = std::move(*text),
                  .number = IdAsDouble(facts.id),
                  .tool_call = facts.method == kToolCallMethod};
  if (client_line_.to != LineTo::kShim) {
    if (waiting_.size() < kMaxTrackedRequests + kMaxAnsweredBatch) {
      waiting_.push_back(std::move(waiting));
    }
  } else if (client_line_.requests.size() < kMaxAnsweredBatch) {
    client_line_.requests.push_back(std::move(waiting));
  }
}

void SessionMachine::OnClientAnswer(const MessageFacts& facts, size_t place) {
  const std::optional<std::string> key = IdKey(facts.id);
  if (!key) return;
  const auto same = [&](const BrowserRequest& request) { return request.key == *key; };
  const size_t current = channel_ ? std::erase_if(channel_->requests, same) : 0;
  if (current == 0 && std::erase_if(void_.requests, same) > 0) {
    client_line_.void_answers.push_back(place);
  }
}

void SessionMachine::OnClientLineEnd() {
  const bool well_formed = client_scanner_.line_well_formed();
  const bool single = well_formed && !client_scanner_.line_was_batch();
  if (client_line_.to == LineTo::kHeld) {
    // An answer to a request of a lost channel's browser never reaches a later one; anything
    // else goes on whole.
    const std::string rest = client_line_.void_answers.empty() ? client_line_.copy.text
                             : single                          ? std::string()
                             : well_formed
                                 ? BatchWithout(client_line_.copy.text, client_line_.void_answers)
                                 : client_line_.copy.text;
    if (rest.empty()) {
      client_line_.to = LineTo::kShim;
    } else {
      ToBrowser(rest);
      client_line_.to = LineTo::kBrowser;
    }
  }
  if (!client_line_.void_answers.empty()) ReleaseHeldRequest();
  // "At once" counts from the client's last line: its answer may come after lines it was
  // writing when it was told.
  if (!void_.requests.empty()) {
    void_.until_us = std::max(void_.until_us, now_us_ + Micros(kVoidAnswerWaitMs));
  }
  if (client_line_.to == LineTo::kBrowser) {
    const std::string_view line = WithoutLineFeed(client_line_.copy.text);
    if (client_line_.initialize) {
      // The session's first opening is kept at once: a replay of it is what a browser that
      // took it and went needs. A later one is the session's once the browser has accepted it;
      // one that cannot be kept (too long, in a batch, not JSON) then leaves none, the one
      // before belonging to another session.
      const bool keep = single && !client_line_.copy.overflow;
      Opening opening{.line = keep ? std::string(line) : std::string(),
                      .id_begin = client_line_.initialize->id_begin,
                      .id_end = client_line_.initialize->id_end};
      if (kept_.line.empty() && !offered_) {
        kept_ = std::move(opening);
      } else {
        offered_ = std::move(opening);
      }
      initialize_key_ = IdKey(client_line_.initialize->id).value_or("");
    }
    if (single && client_line_.listen && !client_line_.copy.overflow) KeepListen(line);
  } else {
    if (client_line_.cut && client_line_.initialize) {
      // The opening went out in part: no replay may send what is left of it, nor the one
      // before, which the client has given up.
      kept_ = Opening();
      offered_.reset();
      initialize_key_.clear();
    }
    // Whatever its length: the browser takes longer lines than the start-up's answerer, and the
    // scanner has the ids when the line ends.
    if (well_formed && !client_line_.requests.empty()) AnswerLine(client_scanner_.line_was_batch());
  }
  // Sent to the browser or not, the client has said it, after the latest opening it sent: a
  // replay of that one must say it too.
  if (well_formed && client_line_.has_initialized) {
    if (offered_) {
      offered_->initialized = true;
    } else if (!kept_.line.empty()) {
      kept_.initialized = true;
    }
  }
  client_line_ = ClientLine();
}

void SessionMachine::AnswerLine(bool batch) {
  // Never into the middle of a line of the browser's: the client would read neither.
  if (channel_ && channel_->line.started && channel_->line.to == BrowserLineTo::kClient) {
    channel_->deferred.push_back(DeferredLine{.requests = std::move(client_line_.requests),
                                              .batch = batch,
                                              .code = reason_.code,
                                              .message = reason_.message});
    client_line_.requests.clear();
    return;
  }
  ToClient(BuildLineAnswers(client_line_.requests, batch, reason_.code, reason_.message));
}

std::string SessionMachine::BuildLineAnswers(const std::vector<Waiting>& requests, bool batch,
                                             std::string_view code,
                                             std::string_view message) const {
  std::vector<std::string> lines;
  lines.reserve(requests.size());
  for (const Waiting& request : requests) lines.push_back(AnswerOf(request, code, message));
  std::string answers;
  AppendLineAnswers(lines, batch, answers);
  return answers;
}

std::string SessionMachine::AnswerOf(const Waiting& waiting, std::string_view code,
                                     std::string_view message) const {
  // After a failed start-up the answers are those of a run without the switch.
  if (waiting.tool_call && !In<FailedRun>()) {
    return BuildToolErrorAnswer(waiting.text, std::string(message) + std::string(kRetrySuffix),
                                !stateful_);
  }
  return BuildErrorAnswer(waiting.text, code, message);
}

void SessionMachine::KeepListen(std::string_view line) {
  const std::optional<std::string> key = IdKey(client_line_.listen->id);
  if (!key || listens_.size() >= kMaxKeptListens) return;
  const std::optional<JsonValue> value = ParseJson(line);
  const JsonObject* object = value ? AsObject(*value) : nullptr;
  const JsonValue* tools =
      object ? ValueAtPath(*object, "params.notifications.toolsListChanged") : nullptr;
  ForgetListen(*key);
  listens_.push_back(KeptListen{.line = std::string(line),
                                .key = *key,
                                .text = CanonicalId(client_line_.listen->id).value_or(""),
                                .tools_list_changed = tools && *tools == JsonValue(true)});
}

bool SessionMachine::RemoveWaiting(std::string_view key) {
  // Answers mostly come in the order asked, so the one looked for is near the front.
  const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& waiting) { return waiting.key == key; });
  if (found == waiting_.end()) return false;
  waiting_.erase(found);
  return true;
}

void SessionMachine::ForgetListen(std::string_view key) {
  std::erase_if(listens_, [&](const KeptListen& listen) { return listen.key == key; });
  if (channel_) std::erase(channel_->awaited_acks, key);
}

bool SessionMachine::IsKeptListen(std::string_view key) const {
  return std::any_of(listens_.begin(), listens_.end(),
                     [&](const KeptListen& listen) { return listen.key == key; });
}

// ---------------------------------------------------------------------------------------------
// The browser's side.

void SessionMachine::ScanBrowser(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size() && channel_ && !In<Ended>()) {
    if (channel_->held && !In<Replay>()) {
      // Not read meanwhile: the rest waits, as it would have in the channel.
      channel_->held->backlog += bytes.substr(pos);
      return;
    }
    if (!channel_->line.started) {
      channel_->line.started = true;
      channel_->line.to = In<Replay>() ? BrowserLineTo::kHoldOrDrop
                          : !channel_->awaited_acks.empty() || !void_.requests.empty()
                              ? BrowserLineTo::kHold
                              : BrowserLineTo::kClient;
    }
    const size_t from = pos;
    const MessageScanner::Event event = channel_->scanner.Scan(bytes, pos);
    const std::string_view piece = bytes.substr(from, pos - from);
    if (channel_->line.to == BrowserLineTo::kClient) {
      Pass(from, pos);
    } else if (channel_->line.to == BrowserLineTo::kHold &&
               channel_->line.copy.text.size() + piece.size() > kMaxKeptLineBytes) {
      // Too long for an acknowledgement or a request held: the line is the client's, from its
      // first byte.
      channel_->line.to = BrowserLineTo::kClient;
      ToClient(channel_->line.copy.text);
      channel_->line.copy.Clear();
      Pass(from, pos);
    } else {
      channel_->line.copy.Add(piece);
    }
    if (event == MessageScanner::Event::kMessage) OnBrowserMessage(channel_->scanner.facts());
    if (event == MessageScanner::Event::kLineEnd) OnBrowserLineEnd();
  }
}

void SessionMachine::OnBrowserMessage(const MessageFacts& facts) {
  if (facts.has_method && !facts.has_id && facts.method == kAcknowledgedMethod) {
    const std::optional<std::string> key = IdKey(facts.meta_subscription_id);
    if (key && IsKeptListen(*key) && channel_->line.acks.size() < kMaxKeptListens) {
      channel_->line.acks.push_back(*key);
    }
  }
  if (facts.IsRequest()) {
    // Followed once its line has reached the client.
    std::optional<std::string> key = IdKey(facts.id);
    if (key && channel_->line.requests.size() < kMaxBrowserRequests) {
      channel_->line.requests.push_back(BrowserRequest{.key = std::move(*key), .text = facts.id});
    }
    return;
  }
  if (!facts.IsResponse()) return;
  const std::optional<std::string> key = AnsweredKey(facts.id);
  if (!key) return;
  if (In<Replay>() && channel_->line.to != BrowserLineTo::kClient && *key == replay_key_) {
    channel_->line.replay_answer = OpeningAnswerOf(facts);
    return;
  }
  // Off the waiting list once its line has reached the client whole, not before: a batch cut
  // short gives the client none of its answers.
  if (channel_->line.responses.size() < kMaxAnsweredBatch) {
    channel_->line.responses.push_back(*key);
  } else if (channel_->line.to == BrowserLineTo::kClient) {
    Answered(*key);
  }
  if (*key == initialize_key_) channel_->line.opening_answer = OpeningAnswerOf(facts);
}

std::optional<std::string> SessionMachine::AnsweredKey(std::string_view raw_id) const {
  std::optional<std::string> key = IdKey(raw_id);
  if (!key) return key;
  const auto same = [&](const Waiting& waiting) { return waiting.key == *key; };
  if (std::any_of(waiting_.begin(), waiting_.end(), same)) return key;
  // A browser that holds ids as doubles answers under the nearest double: its clients take that
  // for the request's answer, and so does the shim when no request has the exact value.
  if (const std::optional<double> number = IdAsDouble(raw_id)) {
    for (const Waiting& waiting : waiting_) {
      if (waiting.number == number) return waiting.key;
    }
  }
  return key;
}

void SessionMachine::Answered(std::string_view key) {
  RemoveWaiting(key);
  // The browser has ended the subscription.
  ForgetListen(key);
}

void SessionMachine::OnBrowserLineEnd() {
  const bool single = channel_->scanner.line_well_formed() && !channel_->scanner.line_was_batch();
  channel_->line.started = false;
  // A request on a line the client cannot read is none it can answer.
  if (!channel_->scanner.line_well_formed()) channel_->line.requests.clear();
  if (channel_->line.to == BrowserLineTo::kClient) {
    LineReachedClient(channel_->line.responses, channel_->line.requests);
    FlushDeferredAnswers();
  } else if (channel_->line.replay_answer) {
    OnReplayAnswer(*channel_->line.replay_answer);
  } else if (channel_->held && !channel_->line.copy.overflow) {
    // The replay is awaited: what follows a held request waits behind it, in its order, up to
    // kMaxKeptLineBytes; a line past that is dropped, as one too long to hold is.
    if (channel_->held->backlog.size() + channel_->line.copy.text.size() <= kMaxKeptLineBytes) {
      channel_->held->backlog += channel_->line.copy.text;
    }
  } else if (!SwallowAcknowledgement(single) && !channel_->line.copy.overflow) {
    // Anything else the browser sent meanwhile is the client's, as it was sent: an
    // acknowledgement the client never had among it. A line too long to keep while the
    // opening is replayed is dropped: a server says nothing of its own before the session is
    // open but pings and logs.
    HeldLine line{.text = std::move(channel_->line.copy.text),
                  .responses = std::move(channel_->line.responses),
                  .requests = std::move(channel_->line.requests)};
    if (input_open_ && ReusesCancelledId(line.requests)) {
      // The client may still be answering the old request under that id: the new one waits
      // until it has, or for kReplayWaitMs, and the browser is not read meanwhile.
      channel_->held = HeldRequest{
          .line = std::move(line), .until_us = now_us_ + Micros(kReplayWaitMs), .backlog = {}};
    } else {
      PassHeldLine(line);
    }
  }
  // The replay's answer may have ended the channel, or the run.
  if (channel_) channel_->line = BrowserLine();
}

bool SessionMachine::SwallowAcknowledgement(bool single) {
  if (!single || channel_->line.acks.size() != 1 ||
      std::find(channel_->awaited_acks.begin(), channel_->awaited_acks.end(),
                channel_->line.acks[0]) == channel_->awaited_acks.end()) {
    return false;
  }
  std::erase(channel_->awaited_acks, channel_->line.acks[0]);
  for (const KeptListen& listen : listens_) {
    if (listen.key != channel_->line.acks[0] || !listen.acknowledged) continue;
    // The client has had the acknowledgement of this subscription already; what it may have
    // missed meanwhile is a change of the tools.
    if (listen.tools_list_changed) {
      ToClient(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":)"
               R"({"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
               listen.text + "}}}\n");
    }
    return true;
  }
  return false;
}

void SessionMachine::PassHeldLine(const HeldLine& line) {
  ToClient(line.text);
  LineReachedClient(line.responses, line.requests);
}

void SessionMachine::LineReachedClient(const std::vector<std::string>& responses,
                                       const std::vector<BrowserRequest>& requests) {
  for (const std::string& key : responses) Answered(key);
  AcknowledgedToClient();
  for (const BrowserRequest& request : requests) {
    // The old request under this id is void now: the client's answer to it would be taken
    // for this one's.
    std::erase_if(void_.requests,
                  [&](const BrowserRequest& stale) { return stale.key == request.key; });
    if (channel_->requests.size() < kMaxBrowserRequests) channel_->requests.push_back(request);
  }
  if (channel_->line.opening_answer) {
    initialize_key_.clear();
    // A refused opening changes nothing: the session is still the one before.
    if (channel_->line.opening_answer->accepted) {
      if (offered_) kept_ = std::move(*offered_);
      protocol_version_ = channel_->line.opening_answer->version;
    }
    offered_.reset();
    channel_->line.opening_answer.reset();
  }
}

bool SessionMachine::ReusesCancelledId(const std::vector<BrowserRequest>& requests) const {
  for (const BrowserRequest& request : requests) {
    for (const BrowserRequest& stale : void_.requests) {
      if (stale.key == request.key) return true;
    }
  }
  return false;
}

void SessionMachine::ReleaseHeldRequest() {
  if (!channel_ || !channel_->held || ReusesCancelledId(channel_->held->line.requests)) return;
  HeldRequest held = std::move(*channel_->held);
  channel_->held.reset();
  PassHeldLine(held.line);
  // What the browser sent after it, read meanwhile, follows it.
  ScanOwnBrowserBytes(held.backlog);
}

void SessionMachine::ScanOwnBrowserBytes(std::string_view bytes) {
  // Taken as bytes of an event of their own, copied: they do not outlive this.
  const std::string_view saved_bytes = event_bytes_;
  const bool saved_from_client = event_from_client_;
  FlushPass();
  event_bytes_ = bytes;
  event_from_client_ = false;
  ScanBrowser(bytes);
  FlushPass();
  event_bytes_ = saved_bytes;
  event_from_client_ = saved_from_client;
}

void SessionMachine::AcknowledgedToClient() {
  for (const std::string& key : channel_->line.acks) {
    std::erase(channel_->awaited_acks, key);
    for (KeptListen& listen : listens_) {
      if (listen.key == key) listen.acknowledged = true;
    }
  }
}

void SessionMachine::OnReplayAnswer(const OpeningAnswer& answer) {
  if (!answer.accepted) {
    // Not the session the client had: the browser is not back yet, and says why.
    const std::string words = channel_->clear_browser_words
                                  ? channel_->clear_browser_words(answer.refusal)
                                  : answer.refusal;
    const std::string reason = std::string(kReplayRefusedLine) + words;
    // The browser's words may hold any character: on standard error they must stay one line
    // that moves no terminal.
    if (reason != retry_.last_refusal) Say(std::string(kReplayRefusedLine) + Printable(words));
    retry_.last_refusal = reason;
    Lose(RowOf(Failure::kInitializeUnanswered).code, reason + std::string(kAwaySuffix));
    return;
  }
  if (protocol_version_ && answer.version != protocol_version_) {
    Say(kVersionChangedLine);
    End(1);
    return;
  }
  // The client's own initialize never got its answer: the first browser to answer ours sets
  // the version the session speaks.
  if (!protocol_version_) protocol_version_ = answer.version;
  if (kept_.initialized) ToBrowser(kInitializedLine);
  // A request held meanwhile waits for the client's answer to the old one from now: the client
  // was not read until now.
  if (channel_->held) channel_->held->until_us = now_us_ + Micros(kReplayWaitMs);
  OpenListensAgain();
  // The tools may have changed with the browser.
  ToClient(kToolsChangedLine);
  const Replay* replay = std::get_if<Replay>(&state_);
  SessionGoesOn(replay != nullptr && replay->told);
}

// ---------------------------------------------------------------------------------------------
// Channels.

void SessionMachine::Admit(StartUpOutcome outcome) {
  // "back" is due on this channel when "lost" was said before it.
  const Away* away = std::get_if<Away>(&state_);
  const bool told = away != nullptr && away->told;
  channel_ = Channel();
  channel_->clear_browser_words = std::move(outcome.clear_browser_words);
  std::string pending = std::move(outcome.pending);
  if (!kept_.line.empty()) {
    // The client's own opening under an id of ours, so that its answer is known for ours and
    // the client never sees it.
    std::string line = kept_.line.substr(0, kept_.id_begin);
    line += '"';
    line += kReplayId;
    line += '"';
    line += std::string_view(kept_.line).substr(kept_.id_end);
    line += '\n';
    ToBrowser(line);
    state_ = Replay{.until_us = now_us_ + Micros(kReplayWaitMs), .told = told};
  } else {
    OpenListensAgain();
    SessionGoesOn(told);
  }
  // A client that has gone is waited for no longer than the quiet time from the channel's
  // opening, as from the browser's bytes.
  if (!input_open_ || client_hung_up_) {
    channel_->quiet_until_us = now_us_ + Micros(kSessionQuietMs);
  }
  ScanOwnBrowserBytes(pending);
}

void SessionMachine::OpenListensAgain() {
  for (const KeptListen& listen : listens_) {
    ToBrowser(listen.line);
    ToBrowser("\n");
    channel_->awaited_acks.push_back(listen.key);
  }
}

void SessionMachine::SessionGoesOn(bool told) {
  if (told) Say(kBackLine);
  state_ = Connected{.went_on_us = now_us_};
}

void SessionMachine::Lose(std::string_view code, std::string_view message) {
  // Whether the session had gone on on this channel, and since when.
  const Connected* connected = std::get_if<Connected>(&state_);
  const bool went_on = connected != nullptr;
  const int64_t went_on_us = went_on ? connected->went_on_us : 0;
  // A channel that died before its replay was answered leaves "back" due as it was.
  const Replay* replay = std::get_if<Replay>(&state_);
  const bool told = went_on || (replay != nullptr && replay->told);
  actions_.close_channel = true;
  // A reply cut short is ended, so that the answers below start a line of their own.
  Channel& channel = *channel_;
  if (channel.line.started && channel.line.to == BrowserLineTo::kClient &&
      channel.scanner.line_bytes() > 0) {
    ToClient("\n");
    // A line that lacked only its line feed now has it: its answers have come.
    if (channel.scanner.line_value_complete()) {
      LineReachedClient(channel.line.responses, channel.line.requests);
    }
  }
  FlushDeferredAnswers();
  // The browser's requests the client has not answered are void: it is told so, and its answers
  // to them are kept from later browsers for a while. What the client never saw of the
  // browser's (a request held, what came after it) is gone with it.
  for (BrowserRequest& request : channel.requests) {
    ToClient(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")" +
             std::string(kBrowserRequestCancelledReason) + R"(","requestId":)" + request.text +
             "}}\n");
    if (void_.requests.size() >= kMaxBrowserRequests) void_.requests.erase(void_.requests.begin());
    void_.requests.push_back(std::move(request));
  }
  if (!channel.requests.empty()) void_.until_us = now_us_ + Micros(kVoidAnswerWaitMs);
  channel_.reset();
  // A waiting initialize is among those answered here: no answer of the browser's is due for it,
  // and a later opening left unanswered leaves the session as it was.
  initialize_key_.clear();
  offered_.reset();
  std::string answers;
  std::deque<Waiting> still_open;
  for (Waiting& waiting : waiting_) {
    // An open subscription stays open: it is opened again on the next channel.
    if (IsKeptListen(waiting.key)) {
      still_open.push_back(std::move(waiting));
    } else {
      answers += AnswerOf(waiting, kInFlightCode, kInFlightMessage);
    }
  }
  waiting_ = std::move(still_open);
  ToClient(answers);
  if (client_line_.started && client_line_.to != LineTo::kShim) {
    // Held whole or gone in part, it was the browser's: the client has given up what came
    // before it as well.
    client_line_.to = LineTo::kShim;
    client_line_.cut = true;
  }
  reason_ = {.code = std::string(code), .message = std::string(message)};
  if (!input_open_) {
    End(0);
    return;
  }
  if (went_on) {
    Say(kLostLine);
    // A channel that carried the session for a while restarts the back-off; one that died
    // right after its hello or its replay does not.
    if (now_us_ - went_on_us >= Micros(kMaxRetryMs)) {
      retry_.backoff_ms = 0;
      retry_.next_attempt_us = now_us_;
    }
  }
  if (retry_.backoff_ms > 0) {
    // The back-off counts from the loss too: the client, not read while the replay was awaited,
    // is read and answered before a browser that hangs the same way is tried again.
    retry_.next_attempt_us = std::max(retry_.next_attempt_us, now_us_ + Micros(retry_.backoff_ms));
  }
  state_ = Away{.told = told};
}

bool SessionMachine::ClientGone() const {
  // A client that hung up while the browser holds kMaxTrackedRequests of its requests is read
  // no more unless the browser answers: its end would never be read, and a browser that stays
  // quiet would keep the run alive forever.
  return !input_open_ ||
         (client_hung_up_ && In<Connected>() && waiting_.size() >= kMaxTrackedRequests);
}

void SessionMachine::GiveUpLateWait() {
  LateWait& late = std::get<LateWait>(state_);
  actions_.write_recorded_report = true;
  reason_ = {.code = std::move(late.failure.code),
             .message = std::move(late.failure.message) + std::string(kAwaySuffix)};
  // An attempt under way goes on: its outcome is the away state's.
  state_ = Away{.attempt_running = late.attempt_running, .told = true};
}

void SessionMachine::End(int status) {
  if (channel_ && !channel_->deferred.empty()) {
    // The browser's line will not end now.
    ToClient("\n");
    FlushDeferredAnswers();
  }
  if (channel_) actions_.close_channel = true;
  channel_.reset();
  actions_.exit_status = status;
  state_ = Ended{};
}

std::optional<int64_t> SessionMachine::DueAt(Deadline which) const {
  switch (which) {
    case Deadline::kLateWait:
      if (const LateWait* late = std::get_if<LateWait>(&state_)) return late->until_us;
      return std::nullopt;
    case Deadline::kWriteFailedQuiet:
      if (channel_ && channel_->write_failed) return channel_->quiet_until_us;
      return std::nullopt;
    case Deadline::kReplay:
      if (const Replay* replay = std::get_if<Replay>(&state_)) return replay->until_us;
      return std::nullopt;
    case Deadline::kClientGoneQuiet:
      if (channel_ && ClientGone()) return channel_->quiet_until_us;
      return std::nullopt;
    case Deadline::kHeldRequest:
      // Not while the replay is awaited: the client, not read then, cannot answer the old
      // request. A client whose input ended, or whose answers can no longer reach the browser,
      // answers it no more: the new one goes on now.
      if (channel_ && channel_->held && !In<Replay>()) {
        return input_open_ && !channel_->write_failed ? channel_->held->until_us : now_us_;
      }
      return std::nullopt;
    case Deadline::kVoidAnswers:
      // A client that answers a void request does so at once or not at all; a line it is in the
      // middle of writing comes first.
      if (void_.requests.empty() || client_line_.started) return std::nullopt;
      if (channel_ && channel_->held) {
        // The held request's own wait decides when the old one is the client's to answer no
        // more: the window would otherwise release it early, and pass the client's answer to
        // the old request on to the new browser as the answer to its own.
        const std::optional<int64_t> held = DueAt(Deadline::kHeldRequest);
        if (!held) return std::nullopt;
        return std::max(void_.until_us, *held);
      }
      return void_.until_us;
    case Deadline::kNextAttempt: {
      const LateWait* late = std::get_if<LateWait>(&state_);
      const Away* away = std::get_if<Away>(&state_);
      if ((late && !late->attempt_running) || (away && !away->attempt_running)) {
        return retry_.next_attempt_us;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void SessionMachine::Fire(Deadline which) {
  switch (which) {
    case Deadline::kLateWait:
      GiveUpLateWait();
      break;
    case Deadline::kWriteFailedQuiet:
      Lose(kInFlightCode, kClosedMessage);
      break;
    case Deadline::kReplay: {
      const FailureRow& row = RowOf(Failure::kInitializeUnanswered);
      Lose(row.code, std::string(row.message) + std::string(kAwaySuffix));
      break;
    }
    case Deadline::kClientGoneQuiet:
      End(0);
      break;
    case Deadline::kHeldRequest:
      // The client has not answered the old request in time, or can no longer: the new one is
      // the id's now.
      for (const BrowserRequest& request : channel_->held->line.requests) {
        std::erase_if(void_.requests,
                      [&](const BrowserRequest& stale) { return stale.key == request.key; });
      }
      ReleaseHeldRequest();
      break;
    case Deadline::kVoidAnswers:
      void_.requests.clear();
      ReleaseHeldRequest();
      break;
    case Deadline::kNextAttempt:
      actions_.start_attempt = true;
      if (LateWait* late = std::get_if<LateWait>(&state_)) late->attempt_running = true;
      if (Away* away = std::get_if<Away>(&state_)) away->attempt_running = true;
      retry_.backoff_ms =
          retry_.backoff_ms == 0 ? kFirstRetryMs : std::min(retry_.backoff_ms * 2, kMaxRetryMs);
      retry_.next_attempt_us = now_us_ + Micros(retry_.backoff_ms);
      break;
  }
}

void SessionMachine::Step() {
  static constexpr Deadline kFiringOrder[] = {Deadline::kLateWait,    Deadline::kWriteFailedQuiet,
                                              Deadline::kReplay,      Deadline::kClientGoneQuiet,
                                              Deadline::kHeldRequest, Deadline::kVoidAnswers,
                                              Deadline::kNextAttempt};
  if (In<Ended>()) return;
  for (const Deadline which : kFiringOrder) {
    const std::optional<int64_t> at = DueAt(which);
    if (at && now_us_ >= *at) Fire(which);
    if (In<Ended>()) {
      actions_.read_client = actions_.read_browser = false;
      actions_.wake_at_us.reset();
      return;
    }
  }
  actions_.read_client = input_open_ && (In<Away>() || In<FailedRun>() ||
                                         (In<Connected>() && channel_ && !channel_->write_failed &&
                                          waiting_.size() < kMaxTrackedRequests));
  actions_.read_browser = channel_ && (!channel_->held || In<Replay>());
  std::optional<int64_t> wake;
  for (const Deadline which : kFiringOrder) {
    const std::optional<int64_t> at = DueAt(which);
    if (at) wake = wake ? std::min(*wake, *at) : *at;
  }
  actions_.wake_at_us = wake;
}

}  // namespace halvoren
