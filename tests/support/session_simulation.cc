#include "support/session_simulation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/failure_report.h"
#include "rpc/error_answers.h"
#include "rpc/message_scanner.h"
#include "session/session_machine.h"
#include "support/json_spans.h"

namespace halvoren::test_support {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000 * kMs;
// How long a browser takes at most to answer a request it has read.
constexpr int64_t kMaxAnswerDelay = 300 * kMs;
// What a request may wait for its answer, once the client has sent it whole, beyond the time
// the driver spends in start-up attempts: the browser's own delay, a replay that goes
// unanswered, a browser that dies meanwhile and a few back-off steps. A machine that stalls
// waits many times as long.
constexpr int64_t kAnswerBound = 5 * kSecond;
// What the client may wait to be read, beyond start-up attempts and the late-browser wait.
constexpr int64_t kUnreadBound = 3 * kSecond;
// The virtual time after which a run counts as stuck.
constexpr int64_t kRunBound = 3600 * kSecond;
constexpr uint64_t kStepBound = 400000;
constexpr std::string_view kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";
constexpr std::string_view kStatelessMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// ---------------------------------------------------------------------------------------------
// Spellings of ids.

// `key` is ExactNumberKey's form: another spelling of the same number.
std::string SpellNumber(const std::string& key, Choices& choices) {
  if (key == "0") {
    constexpr std::array<std::string_view, 5> kZeros = {"0", "-0", "0.0", "-0e3", "0E-2"};
    return std::string(kZeros[choices.Below(kZeros.size())]);
  }
  const bool negative = key[0] == '-';
  const size_t e = key.find('e');
  const std::string digits = key.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  const int64_t exponent = std::stoll(key.substr(e + 1));
  const std::string sign = negative ? "-" : "";
  switch (choices.Below(4)) {
    case 0:
      // Plain digits, with a point when the value has a fraction.
      if (exponent >= 0 && exponent < 30) return sign + digits + std::string(exponent, '0');
      if (exponent < 0 && -exponent < static_cast<int64_t>(digits.size())) {
        const size_t point = digits.size() - static_cast<size_t>(-exponent);
        return sign + digits.substr(0, point) + "." + digits.substr(point);
      }
      break;
    case 1: {
      // One digit before the point, as printf's %e writes it.
      const int64_t shown = exponent + static_cast<int64_t>(digits.size()) - 1;
      std::string text = sign + digits.substr(0, 1);
      if (digits.size() > 1) text += "." + digits.substr(1);
      return text + (choices.OneIn(2) ? "e+" : "E") + std::to_string(shown);
    }
    case 2:
      // Whole, with a point and a zero after it.
      if (exponent >= 0 && exponent < 30) {
        return sign + digits + std::string(exponent, '0') + ".0";
      }
      break;
    default:
      break;
  }
  return sign + digits + "e" + std::to_string(exponent);
}

void AppendEscapedUnit(uint32_t unit, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// `text` (UTF-8) as a JSON string, each character written raw or escaped as chosen.
std::string SpellString(std::string_view text, Choices& choices) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view character = text.substr(i, length);
    i += length;
    uint32_t code_point = c;
    if (length > 1) {
      code_point = c & (0xFF >> (length + 1));
      for (size_t k = 1; k < character.size(); ++k) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(character[k]) & 0x3F);
      }
    }
    const bool must = c < 0x20 || c == '"' || c == '\\';
    if (!must && !choices.OneIn(3)) {
      out += character;
    } else if (c == '\n' && choices.OneIn(2)) {
      out += "\\n";
    } else if (c == '"' || c == '\\' || c == '/') {
      if (choices.OneIn(2)) {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        AppendEscapedUnit(code_point, out);
      }
    } else if (code_point >= 0x10000) {
      AppendEscapedUnit(0xD800 + ((code_point - 0x10000) >> 10), out);
      AppendEscapedUnit(0xDC00 + ((code_point - 0x10000) & 0x3FF), out);
    } else {
      AppendEscapedUnit(code_point, out);
    }
  }
  return out + "\"";
}

// Another spelling of the id `raw`, or `raw` itself.
std::string Respell(std::string_view raw, Choices& choices) {
  const std::optional<SpanValue> value = ReadSpans(raw);
  if (!value || choices.OneIn(3)) return std::string(raw);
  if (value->kind == SpanValue::Kind::kString) return SpellString(value->text, choices);
  if (std::optional<std::string> key = ExactNumberKey(raw)) return SpellNumber(*key, choices);
  return std::string(raw);
}

// A number as a browser that reads ids into doubles writes it back: the shortest spelling that
// reads back as the same double, with an exponent or as the plainer form.
std::string AsDouble(std::string_view raw, Choices& choices) {
  const double value = std::strtod(std::string(raw).c_str(), nullptr);
  char text[64];
  const std::chars_format format =
      choices.OneIn(2) ? std::chars_format::scientific : std::chars_format::general;
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value, format);
  return std::string(text, written.ptr);
}

std::string Escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += c == '\\' ? std::string("\\\\")
                       : std::string("\\x") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// A line without the whitespace around its JSON value.
std::string_view Trimmed(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last + 1 - first);
}

std::string Shortened(std::string_view bytes) {
  if (bytes.size() <= 2000) return Escaped(bytes);
  return Escaped(bytes.substr(0, 1500)) + "...(" + std::to_string(bytes.size()) + " bytes)..." +
         Escaped(bytes.substr(bytes.size() - 300));
}

// ---------------------------------------------------------------------------------------------
// The world.

// A line of the client's over a MiB is mostly one long string: its run of kFill bytes is held
// as one kFillMark and a length, and made only as the machine reads it, a piece at a time.
constexpr char kFill = 'Q';
constexpr char kFillMark = '\x01';
// The most the machine reads of the client's pipe at once, as a pipe holds.
constexpr uint64_t kMaxRead = 65536;

struct ClientLine {
  // The line feed included; a long string's run as kFillMark, `fill` bytes long.
  std::string bytes;
  uint64_t fill = 0;
  uint64_t begin = 0;
  uint64_t size = 0;  // in the stream, the run at its length
  std::vector<std::string> request_keys;
  bool initialize = false;
  bool initialized = false;
  bool batch = false;
  std::optional<std::string> listen_key;
  // Its first byte reached the machine while no channel carried the session (none, or one whose
  // replay is unanswered): the shim answers its requests, a batch's in one array.
  bool began_unconnected = false;
  int began_on = 0;  // the channel then, or 0
  // The channel it began on was lost before it ended.
  bool cut = false;
  // The client's answer to a request of a browser's (its index in browser_requests_).
  std::optional<size_t> answers_browser;
};

// A request a browser sent the client. Ids start again on each channel.
struct BrowserRequest {
  int channel = 0;
  std::string raw_id;
  std::string key;
  bool read_by_machine = false;
  int64_t read_at = 0;
  bool reached_client = false;
  // The client's answer: written into its pipe; read whole by the machine; taken by a browser.
  bool answer_written = false;
  bool answer_begun = false;
  bool answer_delivered = false;
  bool answer_taken = false;
  // The shim's notifications/cancelled for it reached the client.
  bool cancel_got = false;
  // Its channel is gone.
  bool lost = false;
};

// An answer the client owes a browser, to be written at `due`.
struct OwedAnswer {
  int64_t due = 0;
  size_t request = 0;
  // When the client was told the request is void, if it answers all the same.
  int64_t void_at = -1;
};

struct Request {
  std::string raw_id;
  std::string method;
  size_t line = 0;
  bool delivered = false;
  // When it must have its answer, less the time spent in attempts until then: the driver
  // waits in an attempt, so the deadline moves on by every attempt's time.
  int64_t deadline = 0;
  // The message of its cancellation has reached the machine whole.
  bool cancelled = false;
  // Its id is too long for the machine to follow: it may go unanswered.
  bool untracked = false;
  bool listen = false;
  // A subscription alone on its line, which the machine keeps open across channels.
  bool listen_alone = false;
  // A browser has had it: the subscription is open.
  bool opened = false;
  bool wants_tools_changed = false;
  // Counted in might_wait_: its line has begun to reach the machine.
  bool counted = false;
  int answers = 0;
  // The browser's answer line, once the machine has read all of it.
  std::optional<std::string> browser_answer_read;
  bool browser_answer_seen_by_client = false;
};

struct PendingAnswer {
  std::string line;  // the line feed included once queued
  std::vector<std::string> keys;
};

struct BrowserProcess {
  bool up = true;
  int64_t up_at = 0;
  std::string version = "2025-06-18";
  int tools = 23;
};

struct Channel {
  int number = 0;
  int64_t opened_at = 0;
  bool alive = true;  // the browser's end is open
  bool write_failed = false;
  bool end_told = false;
  std::string to_shim;
  size_t read_pos = 0;
  // What the browser read of the shim's bytes.
  std::string inbox;
  uint64_t inbox_fill = 0;
  size_t lines_received = 0;
  size_t client_cursor = 0;  // the next client line it may receive
  size_t first_line = 0;     // the first it may receive
  // The shape its first lines must have.
  bool expect_replay = false;
  bool expect_initialized = false;
  std::string replay_line;  // the line the replay must be
  bool replay_seen = false;
  // How the browser answers the replay: the answer read whole by the machine, its kind.
  bool replay_result_read = false;
  bool replay_refusal_read = false;
  std::string replay_refusal;  // the error's message
  bool replay_other_version = false;
  bool replay_answer_written = false;
  std::optional<int64_t> replay_answer_written_at;
  // The client got notifications/tools/list_changed from the shim while this channel was open.
  bool tools_changed_told = false;
  std::set<std::string> listen_replays_seen;
  std::optional<int64_t> replay_answer_read_at;
  // The browser's ways.
  bool never_answers_replay = false;
  bool refuses_replay = false;
  // Asks something of its own before it answers the replay (under the ids of a lost browser's
  // requests, since each browser numbers them from 0).
  bool asks_before_replay_answer = false;
  // Acknowledges the subscriptions opened again on it only after kReplayWaitMs.
  bool acknowledges_late = false;
  bool long_replay_answer = false;
  // Its own requests, numbered from 0 on each channel.
  uint64_t next_request_id = 0;
  // The time the oldest byte it wrote that the machine has not read was written.
  std::optional<int64_t> unread_since;
  // By the time they are due, then in the order made.
  std::map<std::pair<int64_t, uint64_t>, PendingAnswer> pending;
  int64_t next_notice_at = 0;
  // Where the browser line the machine reads now begins: the lines before it it has read whole.
  size_t machine_line_begin = 0;
};

// The kind of run: how often each thing happens, mostly as one time in n, drawn once per run so
// that runs differ in kind and not only in detail.
struct Profile {
  uint64_t death_weight;
  uint64_t cut_in;
  uint64_t refuse_in;
  uint64_t flap_in;  // a channel that dies right after its hello
  uint64_t silent_replay_in;
  uint64_t big_answer_in;
  uint64_t notice_in;
  uint64_t long_down_in;
  uint64_t early_end_in;
  uint64_t batch_in;
  uint64_t cancel_in;
  uint64_t failure_row_in;
  // A client that keeps thousands of requests waiting, on a browser slow to answer.
  bool flood;
  // Lines over a MiB now and then.
  bool long_lines;
  // A browser that reads numeric ids into doubles and writes them back so.
  bool double_ids;
  uint64_t browser_request_in;
  uint64_t asks_before_replay_answer_in;
  uint64_t late_acknowledgement_in;
  uint64_t second_initialize_in;
  uint64_t hang_in;
  // A client that ends its input without waiting for its answers.
  bool leaves_early;
};

class World {
 public:
  World(Choices& choices, bool keep_trace) : choices_(choices), keep_trace_(keep_trace) {}

  SimulationOutcome Run();

 private:
  // Events and actions.
  void Feed(std::string_view what);
  void TakeActions();
  void Apply(SessionActions& actions);
  void RunAttempt();
  StartUpOutcome Failed(Failure failure, std::string_view detail);
  StartUpOutcome Admitted(int64_t at);

  // Moves of the world.
  bool Move();
  void ClientWrites();
  void ClientAnswersBrowser();
  void WriteAnswer(size_t index);
  void MachineReadsClient();
  void ClientEnds();
  void TellEnd();
  bool AllAnswered() const;
  void BrowserSends();
  void BrowserDies(bool cut);
  void AdvanceTime();
  int64_t NextTimer() const;
  void BrowserWritesDue();

  // The client's stream.
  size_t LineAt(uint64_t at) const;
  std::string StreamBytes(uint64_t from, uint64_t length) const;
  std::string StreamTrace(uint64_t from, uint64_t length) const;
  void AppendLine(ClientLine line);

  // The client.
  std::string NewId();
  std::string MessageFor(std::string_view method, const std::string& id, bool request);
  void AddLine();
  void ClientReceives(std::string_view bytes);
  void ClientLineArrived(std::string_view line);
  void CheckToolsChanged(const SpanValue& message);
  void CancelArrived(const SpanValue& message, std::string_view line);
  void BrowserRequestArrived(const SpanValue& id);
  void ShimBatchArrived(const SpanValue& batch, std::string_view line);
  void ClientAnswer(const SpanValue& message, bool from_browser, std::string_view line,
                    bool in_array = false);
  void DeliveredUpTo(uint64_t end);

  // The browser.
  void BrowserReceives(std::string_view bytes);
  void BrowserLineArrived(const std::string& line, uint64_t fill);
  bool BeginsALine(const Channel& channel) const;
  void BrowserTakes(const SpanValue& message, std::vector<PendingAnswer>& answers, int64_t after);
  std::string BrowserRequestLine(Channel& channel);
  void ReplayAnswerWritten(Channel& channel);
  bool IsListenOpenedAgain(std::string_view line);
  std::string AnswerFor(const std::string& id_raw, std::string_view method);
  PendingAnswer& Queue(std::string line, std::vector<std::string> keys, int64_t after = 0);
  void ChannelGone(bool exiting);
  Request* FindRequest(const SpanValue& id);
  void MachineReadBrowser(size_t end);

  // Checks.
  void Fault(const std::string& what);
  void CheckAfterStep();
  void CheckEnd(int status);
  int64_t EndDue() const;
  void Trace(const std::string& line);
  std::string Now() const { return std::to_string(now_) + "us"; }

  Choices& choices_;
  bool keep_trace_;
  SimulationOutcome outcome_;
  std::optional<SessionMachine> machine_;
  int64_t now_ = 0;
  Profile profile_{};

  // What the machine asked for last.
  bool read_client_ = false;
  bool read_browser_ = false;
  std::optional<int64_t> wake_at_;
  bool attempt_asked_ = false;
  bool write_failure_due_ = false;
  bool ended_ = false;
  int64_t attempts_time_ = 0;  // virtual time spent in attempts

  // The client.
  bool stateful_ = true;
  uint64_t stream_size_ = 0;
  uint64_t written_ = 0;    // into the pipe
  uint64_t delivered_ = 0;  // read from it by the machine
  std::vector<ClientLine> lines_;
  size_t lines_complete_ = 0;
  size_t lines_begun_ = 0;
  // The requests the machine may be waiting on: begun to arrive, short enough an id to follow,
  // neither answered nor cancelled.
  size_t might_wait_ = 0;
  std::map<std::string, Request> requests_;
  // The requests sent whole that are still to be answered, by deadline.
  std::set<std::pair<int64_t, std::string>> open_;
  // Where each cancellation's message ends in the client's stream, and the request it names.
  std::multimap<uint64_t, std::string> cancels_;
  std::set<std::string> used_keys_;
  std::map<double, std::string> used_doubles_;
  std::string initialize_version_ = "2025-06-18";
  uint64_t id_counter_ = 0;
  int listens_ = 0;
  uint64_t messages_left_ = 0;
  bool wind_down_ = false;
  bool input_ended_ = false;    // the client has closed its end
  bool end_delivered_ = false;  // the machine has been told
  bool hang_up_told_ = false;
  int64_t end_told_at_ = 0;
  int64_t attempts_time_at_end_ = 0;
  bool hang_up_in_late_wait_ = false;
  // The status of the failure the late wait met last: a hang-up then ends the run with it.
  int late_failure_status_ = 0;
  bool version_changed_ = false;
  std::string inbox_;
  // Answers the client owes to requests of the browsers', by when it writes them.
  std::vector<OwedAnswer> owed_answers_;
  std::vector<BrowserRequest> browser_requests_;
  // The client sends notifications/initialized after the answer to a later initialize.
  bool initialized_owed_ = false;
  std::optional<size_t> initialize_line_;
  // An opening has reached the machine whole on a channel.
  bool session_opened_ = false;
  // The opening a replay must send (its line), and whether notifications/initialized came after
  // it: the first one the machine passed to a browser whole, at once; a later one once a browser
  // answered it with a result, while it is the latest one sent (`offered_`). One cut by a loss
  // leaves none: the client has given up the one before.
  std::optional<size_t> kept_opening_;
  bool kept_initialized_ = false;
  std::optional<size_t> offered_opening_;
  bool offered_initialized_ = false;
  std::optional<size_t> latest_opening_;
  // The protocol version the session speaks, once a browser has answered an opening.
  std::optional<std::string> session_version_;
  // Since when the client's pipe has held bytes the machine has not read: neither an attempt
  // nor a machine that says it reads counts, only a read.
  std::optional<int64_t> unread_since_;
  int64_t late_wait_ended_at_ = 0;
  // The era: stateful once an initialize the machine follows has reached it whole; either while
  // one is on its way.
  bool era_stateful_ = false;
  bool era_may_be_stateful_ = false;
  std::map<std::string, int> acks_seen_;  // subscription key -> acknowledgements to the client
  std::vector<std::string> cut_lines_;

  // The browser.
  BrowserProcess process_;
  std::optional<Channel> channel_;
  int channels_opened_ = 0;
  std::map<std::string, int> browser_lines_;  // every line a browser wrote, without line feed
  uint64_t answer_order_ = 0;
  int64_t last_browser_bytes_at_ = 0;
  bool late_wait_ = false;
  std::optional<StartUpOutcome> first_failure_;
  // What an answer given while away may say: the last real reason, as (code, or empty for any;
  // the start of its message).
  std::vector<std::pair<std::string, std::string>> reasons_;
  // The machine has read whole a replay answered with another version: the run must end.
  bool version_change_due_ = false;
  // The machine has read whole a replay's result, and is still to take it in.
  bool tools_changed_due_ = false;
  // "lost" (or the late wait's report) said, "back" not yet.
  bool away_said_ = false;
  // Acknowledgements of subscriptions the machine has read whole, to be checked once it has
  // taken them in (it may hold them behind a request of the browser's it does not pass on yet).
  std::vector<std::string> acks_due_;
  // Subscriptions opened again whose new acknowledgement the machine has read, the client having
  // had the first, and that asked to hear of tool changes: each is owed
  // notifications/tools/list_changed.
  std::vector<std::string> tools_changes_owed_;

  // Back-off.
  std::vector<int64_t> attempt_starts_;  // since the last reset
};

void World::Trace(const std::string& line) {
  if (keep_trace_) outcome_.trace += "[" + std::to_string(now_) + "] " + line + "\n";
}

void World::Fault(const std::string& what) {
  if (!outcome_.fault.empty()) return;
  outcome_.fault = "at " + Now() + ", step " + std::to_string(outcome_.steps) + ": " + what;
  Trace("FAULT: " + what);
}

// ---------------------------------------------------------------------------------------------
// The client's stream: its lines one after the other, long runs made as they are read.

size_t World::LineAt(uint64_t at) const {
  const auto after =
      std::upper_bound(lines_.begin(), lines_.end(), at,
                       [](uint64_t offset, const ClientLine& line) { return offset < line.begin; });
  return static_cast<size_t>(after - lines_.begin()) - 1;
}

std::string World::StreamBytes(uint64_t from, uint64_t length) const {
  std::string out;
  out.reserve(length);
  for (size_t k = LineAt(from); length > 0; ++k) {
    const ClientLine& line = lines_[k];
    const uint64_t begin = from - line.begin;
    const uint64_t end = std::min(line.size, begin + length);
    if (line.fill == 0) {
      out.append(line.bytes, begin, end - begin);
    } else {
      // Before the run, the run, after it.
      const uint64_t mark = line.bytes.find(kFillMark);
      if (begin < mark) out.append(line.bytes, begin, std::min(end, mark) - begin);
      const uint64_t run_begin = std::max(begin, mark);
      const uint64_t run_end = std::min(end, mark + line.fill);
      if (run_begin < run_end) out.append(run_end - run_begin, kFill);
      const uint64_t tail_begin = std::max(begin, mark + line.fill);
      if (tail_begin < end) out.append(line.bytes, tail_begin - line.fill + 1, end - tail_begin);
    }
    from += end - begin;
    length -= end - begin;
  }
  return out;
}

std::string World::StreamTrace(uint64_t from, uint64_t length) const {
  if (length <= 2000) return Escaped(StreamBytes(from, length));
  return Escaped(StreamBytes(from, 1500)) + "...(" + std::to_string(length) + " bytes)..." +
         Escaped(StreamBytes(from + length - 300, 300));
}

void World::AppendLine(ClientLine line) {
  line.begin = stream_size_;
  line.size = line.bytes.size() + (line.fill > 0 ? line.fill - 1 : 0);
  stream_size_ += line.size;
  lines_.push_back(std::move(line));
}

// A browser's bytes of the shim's, a long run of kFill held as kFillMark and its length.
void Squeeze(std::string& text, uint64_t& fill, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == kFill) {
      const size_t end = std::min(bytes.find_first_not_of(kFill, i), bytes.size());
      if (text.empty() || text.back() != kFillMark) text += kFillMark;
      fill += end - i;
      i = end;
    } else {
      const size_t end = std::min(bytes.find(kFill, i), bytes.size());
      text.append(bytes, i, end - i);
      i = end;
    }
  }
}

// A line as JSON reads it, its long run left out (it lies inside a string).
std::string Unsqueezed(std::string_view line) {
  std::string out(line);
  std::erase(out, kFillMark);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The client's messages.

std::string World::NewId() {
  for (;;) {
    const uint64_t n = ++id_counter_;
    std::string raw;
    switch (choices_.Below(10)) {
      case 0:
      case 1:
        raw = std::to_string(n);
        break;
      case 2:
        // Past 2^53, and past 2^64: a double holds neither exactly.
        raw = choices_.OneIn(2) ? std::to_string(9007199254740993ULL + n * 7919)
                                : "1000000000000" + std::to_string(58720256 + n * 104729);
        break;
      case 3: {
        // One draw a statement: the operands of + are evaluated in an order the compiler picks,
        // and a seed must give one run whatever compiler built it.
        raw = std::to_string(n);
        raw += choices_.OneIn(2) ? "e" : "E";
        raw += choices_.OneIn(2) ? "+" : "";
        raw += std::to_string(choices_.Between(2, 12));
        break;
      }
      case 4:
        raw = std::to_string(2147483648ULL + n) + ".0";
        break;
      case 5:
        raw = choices_.OneIn(2) ? "-0" : "-" + std::to_string(n) + (choices_.OneIn(2) ? ".5" : "");
        break;
      case 6:
      case 7: {
        constexpr std::array<std::string_view, 9> kPieces = {
            "a", "b", "-", "\n", "\"", "\\", "/", "\xC3\xA9", "\xF0\x9F\x98\x80"};
        std::string text = "r" + std::to_string(n);
        for (uint64_t k = choices_.Below(6); k > 0; --k) text += kPieces[choices_.Below(9)];
        raw = SpellString(text, choices_);
        break;
      }
      case 8:
        raw =
            SpellString(std::to_string(n) + std::string(choices_.Between(100, 240), 'x'), choices_);
        break;
      default:
        // Longer than the machine follows, now and then.
        raw = "\"" + std::to_string(n) +
              std::string(choices_.OneIn(4) ? choices_.Between(300, 2000) : 8, 'y') + "\"";
        break;
    }
    const std::optional<std::string> key = IdKeyOfText(raw);
    if (!key || key == "s" + std::string(kReplayId) || used_keys_.count(*key)) continue;
    // Numbers apart as doubles too, so that a client that matches answers as doubles, as
    // JavaScript's and Python's do, knows which request one answers.
    if ((*key)[0] == 'n' &&
        !used_doubles_.emplace(std::strtod(raw.c_str(), nullptr), *key).second) {
      continue;
    }
    used_keys_.insert(*key);
    return raw;
  }
}

std::string World::MessageFor(std::string_view method, const std::string& id, bool request) {
  std::string params;
  if (method == "initialize") {
    params = R"({"protocolVersion":")" + initialize_version_ +
             R"(","capabilities":{},)"
             R"("clientInfo":{"name":"sim","version":"1"}})";
  } else if (method == "notifications/cancelled") {
    params = R"({"requestId":)" + id + R"(,"reason":"no longer needed"})";
  } else if (method == "tools/call") {
    params = R"({"name":"browser_tabs","arguments":{"n":")" +
             std::string(choices_.OneIn(40) ? choices_.Between(1000, 70000) : 3, 'q') + "\"}}";
  } else if (method == "subscriptions/listen") {
    params = R"({"notifications":{"toolsListChanged":)" +
             std::string(choices_.OneIn(4) ? "false" : "true") + "}}";
  } else {
    params = "{";
  }
  if (!stateful_ && method != "initialize" && method != "notifications/cancelled") {
    if (params.size() > 1) params.back() = ',';
    if (params.size() == 1) params = "{";
    params += R"("_meta":)" + std::string(kStatelessMeta) + "}";
  } else if (params == "{") {
    params = "{}";
  }
  const bool cancellation = method == "notifications/cancelled";
  std::string message = "{";
  const std::string id_member = request ? R"("id":)" + id : "";
  const std::string method_member = "\"method\":\"" + std::string(method) + "\"";
  const std::string params_member =
      (method == "notifications/initialized" || method == "ping") ? "" : "\"params\":" + params;
  std::vector<std::string> members = {R"("jsonrpc":"2.0")", method_member};
  if (!id_member.empty() && !cancellation) members.push_back(id_member);
  if (!params_member.empty()) members.push_back(params_member);
  // Members in any order, with some whitespace between them now and then.
  for (size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[choices_.Below(i)]);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) message += choices_.OneIn(5) ? " , " : ",";
    message += members[i];
  }
  return message + "}";
}

void World::AddLine() {
  ClientLine line;
  if (initialized_owed_) {
    // After the answer to its opening, as clients send it.
    initialized_owed_ = false;
    line.initialized = true;
    line.bytes = MessageFor("notifications/initialized", "", false) + "\n";
    AppendLine(std::move(line));
    return;
  }
  std::vector<std::string> parts;
  const auto add_request = [&](std::string_view method) {
    const std::string id = NewId();
    const std::string key = *IdKeyOfText(id);
    Request request;
    request.raw_id = id;
    request.method = std::string(method);
    request.line = lines_.size();
    request.untracked = id.size() > kMaxIdBytes;
    request.listen = method == "subscriptions/listen";
    requests_.emplace(key, request);
    line.request_keys.push_back(key);
    if (request.listen) {
      line.listen_key = key;
      ++listens_;
    }
    return id;
  };
  const auto add_message = [&](std::string_view method) {
    const std::string id = add_request(method);
    parts.push_back(MessageFor(method, id, true));
    const std::string& key = line.request_keys.back();
    requests_[key].wants_tools_changed =
        requests_[key].listen &&
        parts.back().find(R"("toolsListChanged":true)") != std::string::npos;
  };
  // Each cancellation with the request it names: it counts once its message has arrived whole.
  std::vector<std::pair<std::string, std::string>> cancel_parts;
  const auto add_notification = [&]() {
    // A cancellation of a request still open, now and then.
    std::vector<std::string> open;
    for (const auto& [key, request] : requests_) {
      if (request.delivered && request.answers == 0 && !request.cancelled) open.push_back(key);
    }
    if (!open.empty() && choices_.OneIn(profile_.cancel_in)) {
      const std::string& key = open[choices_.Below(open.size())];
      parts.push_back(
          MessageFor("notifications/cancelled", Respell(requests_[key].raw_id, choices_), false));
      cancel_parts.emplace_back(parts.back(), key);
      return;
    }
    parts.push_back(MessageFor("notifications/roots/list_changed", "", false));
  };
  const auto add_any = [&]() {
    constexpr std::array<std::string_view, 5> kStateful = {"tools/call", "tools/list", "ping",
                                                           "tools/call", "resources/list"};
    constexpr std::array<std::string_view, 5> kStateless = {
        "tools/call", "tools/list", "server/discover", "tools/call", "subscriptions/listen"};
    std::string_view method =
        stateful_ ? kStateful[choices_.Below(5)] : kStateless[choices_.Below(5)];
    if (method == "subscriptions/listen" && listens_ >= 3) method = "tools/list";
    if (choices_.OneIn(4)) {
      add_notification();
    } else {
      add_message(method);
    }
  };
  if (stateful_ && !initialize_line_) {
    initialize_line_ = lines_.size();
    line.initialize = true;
    initialize_version_ = "2025-06-18";
    add_message("initialize");
  } else if (stateful_ && session_opened_ && choices_.OneIn(profile_.second_initialize_in)) {
    // A second opening, which the browser accepts or refuses.
    line.initialize = true;
    initialize_version_ = choices_.OneIn(2) ? "2025-06-18" : "2099-01-01";
    add_message("initialize");
  } else if (profile_.flood) {
    // Requests by the hundred, more than the machine follows at once.
    for (int k = 0; k < 100; ++k) add_message("ping");
  } else if (profile_.long_lines && choices_.OneIn(6)) {
    // A tool call over a MiB with its id after its params, as the TypeScript SDK writes it,
    // now and then in a batch.
    const std::string id = add_request("tools/call");
    line.fill = choices_.Between(kMaxAnsweredLineBytes - 100, 3 * kMaxAnsweredLineBytes);
    parts.push_back(
        R"({"jsonrpc":"2.0","method":"tools/call","params":{)" +
        (stateful_ ? std::string() : R"("_meta":)" + std::string(kStatelessMeta) + ",") +
        R"("name":"browser_type","arguments":{"text":")" + std::string(1, kFillMark) +
        R"("}},"id":)" + id + "}");
    if (choices_.OneIn(3)) add_any();
  } else if (choices_.OneIn(profile_.batch_in)) {
    for (uint64_t k = choices_.Between(1, 4); k > 0; --k) add_any();
  } else {
    add_any();
  }
  std::string bytes;
  if (parts.size() == 1 && (line.initialize || !choices_.OneIn(profile_.batch_in * 3))) {
    bytes = parts[0];
    if (line.listen_key) requests_[*line.listen_key].listen_alone = true;
  } else {
    line.batch = true;
    bytes = "[";
    for (size_t i = 0; i < parts.size(); ++i) bytes += (i > 0 ? "," : "") + parts[i];
    bytes += "]";
  }
  if (choices_.OneIn(8)) bytes = " " + bytes + " ";
  line.bytes = bytes + (choices_.OneIn(12) ? "\r\n" : "\n");
  const size_t mark = line.bytes.find(kFillMark);
  for (const auto& [part, key] : cancel_parts) {
    uint64_t end = bytes.find(part) + part.size();
    if (line.fill > 0 && end > mark) end += line.fill - 1;
    cancels_.emplace(stream_size_ + end, key);
  }
  if (!ReadSpans(Unsqueezed(line.bytes))) {
    Fault("the simulated client wrote a line that is no JSON");
  }
  AppendLine(std::move(line));
}

// The client answers a request of a browser's when it has thought about it.
void World::ClientAnswersBrowser() {
  const OwedAnswer owed = owed_answers_.front();
  owed_answers_.erase(owed_answers_.begin());
  // An answer to a void request comes within the second or not at all (the world's attempts
  // may have taken the time).
  if (owed.void_at >= 0 && now_ - owed.void_at > 950 * kMs) return;
  WriteAnswer(owed.request);
}

void World::WriteAnswer(size_t index) {
  BrowserRequest& request = browser_requests_[index];
  request.answer_written = true;
  ClientLine line;
  line.answers_browser = index;
  line.bytes = R"({"jsonrpc":"2.0","id":)" + request.raw_id +
               R"(,"result":{"action":"accept","content":{"about":"c)" +
               std::to_string(request.channel) + "-" + request.raw_id + "\"}}}\n";
  AppendLine(std::move(line));
  // Written whole at once, after the rest of a line begun.
  written_ = stream_size_;
  if (written_ > delivered_ && !unread_since_) unread_since_ = now_;
  Trace("the client answers request " + request.raw_id + " of channel " +
        std::to_string(request.channel));
}

// The machine has had the client's stream up to `end`: lines ended there are sent.
void World::DeliveredUpTo(uint64_t end) {
  while (lines_begun_ < lines_.size() && lines_[lines_begun_].begin < end) {
    ClientLine& begun = lines_[lines_begun_];
    for (const std::string& key : begun.request_keys) {
      Request& request = requests_[key];
      request.counted = !request.untracked;
      if (request.counted) ++might_wait_;
    }
    if (begun.initialize && !requests_[begun.request_keys[0]].untracked)
      era_may_be_stateful_ = true;
    begun.began_unconnected = !channel_ || channel_->write_failed ||
                              (channel_->replay_seen && !channel_->replay_result_read);
    begun.began_on = channel_ ? channel_->number : 0;
    if (begun.answers_browser) browser_requests_[*begun.answers_browser].answer_begun = true;
    ++lines_begun_;
  }
  while (lines_complete_ < lines_.size() &&
         lines_[lines_complete_].begin + lines_[lines_complete_].size <= end) {
    const ClientLine& line = lines_[lines_complete_++];
    if (line.answers_browser) browser_requests_[*line.answers_browser].answer_delivered = true;
    if (line.initialize && !requests_[line.request_keys[0]].untracked) era_stateful_ = true;
    for (const std::string& key : line.request_keys) {
      Request& request = requests_[key];
      request.delivered = true;
      request.deadline = now_ + kAnswerBound - attempts_time_;
      if (request.answers == 0 && !request.cancelled && !request.listen && !request.untracked) {
        open_.emplace(request.deadline, key);
      }
    }
    if (line.initialize && !requests_[line.request_keys[0]].untracked && !line.began_unconnected &&
        channel_ && channel_->number == line.began_on) {
      // An opening that went to the browser whole: the first is kept at once, a later one once
      // accepted.
      const size_t index = lines_complete_ - 1;
      if (!kept_opening_ && !offered_opening_) {
        kept_opening_ = index;
        kept_initialized_ = false;
      } else {
        offered_opening_ = index;
        offered_initialized_ = false;
      }
      latest_opening_ = index;
      session_opened_ = true;
    }
    if (line.initialized) (offered_opening_ ? offered_initialized_ : kept_initialized_) = true;
    if (line.cut && line.initialize && !requests_[line.request_keys[0]].untracked) {
      kept_opening_.reset();
      offered_opening_.reset();
    }
  }
  while (!cancels_.empty() && cancels_.begin()->first <= end) {
    Request& request = requests_[cancels_.begin()->second];
    if (request.counted && request.answers == 0 && !request.cancelled) --might_wait_;
    request.cancelled = true;
    open_.erase({request.deadline, cancels_.begin()->second});
    cancels_.erase(cancels_.begin());
  }
}

void World::ClientReceives(std::string_view bytes) {
  inbox_ += bytes;
  size_t start = 0;
  for (;;) {
    const size_t end = inbox_.find('\n', start);
    if (end == std::string::npos) break;
    ClientLineArrived(std::string_view(inbox_).substr(start, end - start));
    start = end + 1;
  }
  inbox_.erase(0, start);
}

void World::ClientLineArrived(std::string_view line) {
  // A line cut right after its closing brace is whole but for the line feed the shim adds.
  const bool from_browser =
      browser_lines_.count(std::string(line)) > 0 ||
      std::find(cut_lines_.begin(), cut_lines_.end(), line) != cut_lines_.end();
  const std::optional<SpanValue> value = ReadSpans(line);
  if (!value) {
    // The start of a browser's line, cut where the channel went.
    for (const std::string& cut : cut_lines_) {
      if (cut.compare(0, line.size(), line) == 0 && line.size() <= cut.size()) return;
    }
    for (const auto& [sent, count] : browser_lines_) {
      if (sent.compare(0, line.size(), line) == 0 && line.size() <= sent.size()) return;
    }
    Fault("the client got a line that no browser sent and that is no JSON: " + Shortened(line));
    return;
  }
  std::vector<const SpanValue*> messages;
  if (value->kind == SpanValue::Kind::kArray) {
    for (const SpanValue& element : value->elements) messages.push_back(&element);
    if (messages.empty() && !from_browser) Fault("the client got an empty batch from the shim");
  } else {
    messages.push_back(&*value);
  }
  if (!from_browser && value->kind == SpanValue::Kind::kArray) {
    ShimBatchArrived(*value, line);
    return;
  }
  for (const SpanValue* message : messages) {
    if (message->kind != SpanValue::Kind::kObject) {
      Fault("the client got a line that is no JSON-RPC message: " + Shortened(line));
      return;
    }
    const SpanValue* method = message->Member("method");
    if (method != nullptr) {
      if (method->IsString("notifications/subscriptions/acknowledged")) {
        const SpanValue* params = message->Member("params");
        const SpanValue* meta = params ? params->Member("_meta") : nullptr;
        const SpanValue* id = meta ? meta->Member(kSubscriptionIdKey) : nullptr;
        // A subscription the client has cancelled may be acknowledged once more, as without
        // the shim: the browser may have acknowledged it before it read the cancellation.
        const std::optional<std::string> key = id ? IdKey(*id) : std::nullopt;
        const auto found = key ? requests_.find(*key) : requests_.end();
        if (key && !(found != requests_.end() && found->second.cancelled)) {
          if (++acks_seen_[*key] > 1) {
            Fault("the client got a second acknowledgement of subscription " +
                  std::string(id->raw));
          }
        }
      }
      if (!from_browser && method->IsString("notifications/cancelled")) {
        CancelArrived(*message, line);
        continue;
      }
      if (!from_browser && !method->IsString("notifications/tools/list_changed")) {
        Fault("the client got a message from the shim that is no answer: " + Shortened(line));
      }
      if (!from_browser) CheckToolsChanged(*message);
      const SpanValue* id = message->Member("id");
      if (from_browser && id != nullptr) BrowserRequestArrived(*id);
      continue;
    }
    ClientAnswer(*message, from_browser, line);
  }
}

// The shim's notifications/cancelled for a request of a browser's whose channel is lost.
void World::CancelArrived(const SpanValue& message, std::string_view line) {
  const SpanValue* params = message.Member("params");
  const SpanValue* request_id = params ? params->Member("requestId") : nullptr;
  const SpanValue* reason = params ? params->Member("reason") : nullptr;
  if (message.Member("id") != nullptr || request_id == nullptr || reason == nullptr ||
      reason->kind != SpanValue::Kind::kString || reason->text.empty()) {
    Fault("the shim's notifications/cancelled lacks its requestId or reason: " + Shortened(line));
    return;
  }
  // The latest channel's request of that id, as the browser wrote it, not cancelled yet.
  BrowserRequest* found = nullptr;
  for (BrowserRequest& request : browser_requests_) {
    if (request.raw_id == request_id->raw && !request.cancel_got && request.read_by_machine) {
      found = &request;
    }
  }
  if (found == nullptr) {
    Fault("notifications/cancelled for no open request of a browser's: " + Shortened(line));
    return;
  }
  if (found->answer_taken) {
    Fault("notifications/cancelled for request " + found->raw_id + " of channel " +
          std::to_string(found->channel) + ", which the browser had its answer to");
    return;
  }
  found->cancel_got = true;
  const size_t index = static_cast<size_t>(found - browser_requests_.data());
  // The client answers no more, but for an answer already due, which it writes now and then
  // all the same: it was on its way.
  const auto owed = std::find_if(owed_answers_.begin(), owed_answers_.end(),
                                 [&](const OwedAnswer& answer) { return answer.request == index; });
  if (owed == owed_answers_.end()) return;
  // On its way: written now, or within the second the contract gives an answer in flight.
  if (owed->due <= now_ + 900 * kMs && choices_.OneIn(2)) {
    owed->void_at = now_;
    return;
  }
  owed_answers_.erase(owed);
}

// A request of the browser's reached the client, which answers it in a while.
void World::BrowserRequestArrived(const SpanValue& id) {
  if (!channel_) return;
  for (size_t k = browser_requests_.size(); k-- > 0;) {
    BrowserRequest& request = browser_requests_[k];
    if (request.channel == channel_->number && request.raw_id == id.raw) {
      if (request.reached_client) {
        Fault("request " + request.raw_id + " of channel " + std::to_string(request.channel) +
              " reached the client twice");
        return;
      }
      request.reached_client = true;
      if (!input_ended_ && !choices_.OneIn(8)) {
        const int64_t delay =
            choices_.OneIn(3) ? 0 : static_cast<int64_t>(choices_.Between(1, 700)) * kMs;
        owed_answers_.push_back({now_ + delay, k});
        std::sort(owed_answers_.begin(), owed_answers_.end(),
                  [](const OwedAnswer& a, const OwedAnswer& b) { return a.due < b.due; });
      }
      return;
    }
  }
  Fault("a request of a browser's reached the client that its channel never sent: " +
        std::string(id.raw));
}

// The shim's answers to a batch: one array, with an answer for every request of one line of
// the client's that went to no browser.
void World::ShimBatchArrived(const SpanValue& batch, std::string_view line) {
  std::optional<size_t> batch_line;
  for (const SpanValue& element : batch.elements) {
    const SpanValue* id = element.kind == SpanValue::Kind::kObject ? element.Member("id") : nullptr;
    Request* request = id ? FindRequest(*id) : nullptr;
    if (request == nullptr || (batch_line && *batch_line != request->line)) {
      Fault("the shim's batch answer holds what no one line of the client's asked: " +
            Shortened(line));
      return;
    }
    batch_line = request->line;
  }
  const ClientLine& asked = lines_[*batch_line];
  size_t tracked = 0;
  // A request cancelled while its line's answers waited is not answered.
  for (const std::string& key : asked.request_keys) {
    tracked += requests_[key].untracked || requests_[key].cancelled ? 0 : 1;
  }
  if (!asked.batch || (asked.began_unconnected && batch.elements.size() != tracked)) {
    Fault("the shim answered " + std::to_string(batch.elements.size()) + " of the " +
          std::to_string(tracked) + " requests of a " + (asked.batch ? "batch" : "single line") +
          " in one array: " + Shortened(line));
    return;
  }
  for (const SpanValue& element : batch.elements) ClientAnswer(element, false, line, true);
}

// The shim's notifications/tools/list_changed: after a replay, or on a subscription that asked
// for it.
void World::CheckToolsChanged(const SpanValue& message) {
  const SpanValue* params = message.Member("params");
  const SpanValue* meta = params ? params->Member("_meta") : nullptr;
  const SpanValue* id = meta ? meta->Member(kSubscriptionIdKey) : nullptr;
  if (id == nullptr) {
    if (channel_) channel_->tools_changed_told = true;
    return;
  }
  const std::optional<std::string> key = IdKey(*id);
  const auto found = key ? requests_.find(*key) : requests_.end();
  if (found == requests_.end() || !found->second.listen || !found->second.wants_tools_changed) {
    Fault("notifications/tools/list_changed on a subscription that did not ask for it: " +
          std::string(id->raw));
  }
  if (!key) return;
  const auto owed = std::find(tools_changes_owed_.begin(), tools_changes_owed_.end(), *key);
  if (owed != tools_changes_owed_.end()) tools_changes_owed_.erase(owed);
}

Request* World::FindRequest(const SpanValue& id) {
  const std::optional<std::string> key = IdKey(id);
  if (!key) return nullptr;
  auto found = requests_.find(*key);
  if (found != requests_.end()) return &found->second;
  // As JavaScript's and Python's clients match a number: as a double.
  if (id.kind != SpanValue::Kind::kNumber) return nullptr;
  const auto same = used_doubles_.find(std::strtod(std::string(id.raw).c_str(), nullptr));
  if (same == used_doubles_.end()) return nullptr;
  found = requests_.find(same->second);
  return found == requests_.end() ? nullptr : &found->second;
}

void World::ClientAnswer(const SpanValue& message, bool from_browser, std::string_view line,
                         bool in_array) {
  const SpanValue* id = message.Member("id");
  Request* found = id ? FindRequest(*id) : nullptr;
  // A request of a batch may be answered before its line has ended.
  if (found == nullptr || lines_[found->line].begin >= delivered_) {
    Fault("the client got an answer for an id it never sent: " + Shortened(line));
    return;
  }
  Request& request = *found;
  const std::string key = *IdKeyOfText(request.raw_id);
  open_.erase({request.deadline, key});
  if (request.counted && request.answers == 0 && !request.cancelled) --might_wait_;
  if (++request.answers > 1) {
    Fault("request " + request.raw_id + " answered a second time: " + Shortened(line));
    return;
  }
  const SpanValue* error = message.Member("error");
  const SpanValue* result = message.Member("result");
  if (from_browser) {
    if (request.browser_answer_read && *request.browser_answer_read == line) {
      request.browser_answer_seen_by_client = true;
    }
    if (request.method == "initialize" && result != nullptr && stateful_ && !input_ended_ &&
        !choices_.OneIn(10)) {
      initialized_owed_ = true;
    }
    return;
  }
  // The shim's own answer.
  if (request.browser_answer_read) {
    Fault("the browser's answer to " + request.raw_id +
          " was read whole but the shim answered instead: " + Shortened(line));
    return;
  }
  if (request.cancelled) {
    Fault("the shim answered " + request.raw_id + ", which the client had cancelled");
    return;
  }
  if (request.listen_alone && request.opened) {
    Fault("the shim answered the open subscription " + request.raw_id);
    return;
  }
  const ClientLine& asked = lines_[request.line];
  if (!in_array && asked.batch && asked.began_unconnected) {
    Fault(
        "the shim answered a request of a batch that went to no browser in a line of its own, "
        "not in one array: " +
        Shortened(line));
    return;
  }
  // A tools/call gets a failed tool result, which clients show the model, with resultType in
  // the stateless era; anything else, and everything after the client left during the late
  // wait, the JSON-RPC error.
  const bool tool_result = request.method == "tools/call" && !hang_up_in_late_wait_;
  std::string_view code;
  std::string_view text;
  if (tool_result) {
    const SpanValue* is_error = result ? result->Member("isError") : nullptr;
    const SpanValue* content = result ? result->Member("content") : nullptr;
    const SpanValue* result_type = result ? result->Member("resultType") : nullptr;
    const SpanValue* item =
        content && content->elements.size() == 1 ? &content->elements[0] : nullptr;
    const SpanValue* item_text = item ? item->Member("text") : nullptr;
    const SpanValue* item_type = item ? item->Member("type") : nullptr;
    const size_t members = result ? result->members.size() : 0;
    if (error != nullptr || is_error == nullptr || is_error->raw != "true" || item == nullptr ||
        item->members.size() != 2 || item_type == nullptr || !item_type->IsString("text") ||
        item_text == nullptr || item_text->kind != SpanValue::Kind::kString ||
        !item_text->text.ends_with(kRetrySuffix) ||
        (!(era_may_be_stateful_ && result_type == nullptr && members == 2) &&
         !(!era_stateful_ && result_type != nullptr && result_type->raw == "\"complete\"" &&
           members == 3))) {
      Fault(std::string("the shim's answer to tools/call is not a failed tool result with one "
                        "text") +
            (era_stateful_ ? "" : " and \"resultType\":\"complete\"") + ": " + Shortened(line));
      return;
    }
    text = item_text->text;
  } else {
    const SpanValue* number = error ? error->Member("code") : nullptr;
    const SpanValue* data = error ? error->Member("data") : nullptr;
    const SpanValue* data_code = data ? data->Member("code") : nullptr;
    const SpanValue* message_text = error ? error->Member("message") : nullptr;
    if (result != nullptr || number == nullptr || number->raw != std::to_string(kShimErrorCode) ||
        data_code == nullptr || data_code->kind != SpanValue::Kind::kString ||
        data_code->text.empty() || message_text == nullptr ||
        message_text->kind != SpanValue::Kind::kString || message_text->text.empty()) {
      Fault("the shim's answer to " + request.method +
            " is not its JSON-RPC error with code, reason and message: " + Shortened(line));
      return;
    }
    code = data_code->text;
    text = message_text->text;
  }
  if (!reasons_.empty() && !channel_) {
    const bool known = std::any_of(reasons_.begin(), reasons_.end(), [&](const auto& reason) {
      return (reason.first.empty() || code.empty() || reason.first == code) &&
             text.starts_with(reason.second);
    });
    if (!known) {
      Fault("an answer given while away says " + std::string(code) + " \"" + std::string(text) +
            "\"; the last reason was " + reasons_.front().first + " \"" + reasons_.front().second +
            "\"");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The browser.

std::string World::AnswerFor(const std::string& id_raw, std::string_view method) {
  const bool number = ExactNumberKey(id_raw).has_value();
  const std::string id = number && profile_.double_ids && !choices_.OneIn(4)
                             ? AsDouble(id_raw, choices_)
                             : Respell(id_raw, choices_);
  // An opening is refused only as the client's second one asks for it.
  if (method != "initialize" && choices_.OneIn(15)) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-32601,"message":"Method not found"}})";
  }
  std::string result;
  if (method == "initialize") {
    // Long instructions now and then, past what a line kept whole may hold.
    const std::string instructions =
        choices_.OneIn(8)
            ? R"("instructions":")" +
                  std::string(choices_.Between(kMaxKeptLineBytes, 150000), 'z') + "\","
            : std::string();
    result = R"({"protocolVersion":")" + process_.version +
             R"(","capabilities":{"tools":{"listChanged":true}},)" + instructions +
             R"("serverInfo":{"name":"halvoren","version":"1"}})";
  } else if (method == "tools/list") {
    result = R"({"tools":[)";
    for (int i = 0; i < process_.tools; ++i) {
      result += (i > 0 ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
    }
    result += "]}";
  } else if (method == "tools/call") {
    result = R"({"content":[{"type":"text","text":")" +
             std::string(choices_.OneIn(profile_.big_answer_in) ? choices_.Between(1000, 300000)
                                                                : choices_.Between(1, 40),
                         'z') +
             "\"}]}";
  } else {
    result = "{}";
  }
  return choices_.OneIn(2) ? R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}"
                           : R"({"result":)" + result + R"(,"jsonrpc":"2.0","id":)" + id + "}";
}

PendingAnswer& World::Queue(std::string line, std::vector<std::string> keys, int64_t after) {
  // Under a flood, slow enough that thousands wait at once.
  const int64_t delay = profile_.flood ? kMaxAnswerDelay * 5 : kMaxAnswerDelay;
  const int64_t ready_at = now_ + after + static_cast<int64_t>(choices_.Below(delay + 1));
  PendingAnswer& answer = channel_->pending[{ready_at, answer_order_++}];
  answer.line = std::move(line) + "\n";
  answer.keys = std::move(keys);
  return answer;
}

void World::BrowserReceives(std::string_view bytes) {
  Channel& channel = *channel_;
  if (channel.write_failed) {
    Fault("the machine wrote to a channel after being told that a write to it failed");
    return;
  }
  if (!channel.alive) {
    // The browser is gone: the write fails, and the driver says so next.
    channel.write_failed = true;
    write_failure_due_ = true;
    return;
  }
  for (size_t i = 0; i < bytes.size();) {
    const size_t feed = bytes.find('\n', i);
    const size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
    Squeeze(channel.inbox, channel.inbox_fill, bytes.substr(i, end - i));
    i = end;
    if (feed == std::string_view::npos) break;
    const std::string line = std::move(channel.inbox);
    const uint64_t fill = channel.inbox_fill;
    channel.inbox.clear();
    channel.inbox_fill = 0;
    BrowserLineArrived(line, fill);
    if (!channel_ || !outcome_.fault.empty()) return;
  }
  // A line in progress is the start of one of the client's lines, never the rest of one.
  if (!channel.inbox.empty() && !BeginsALine(channel)) {
    Fault("the browser got bytes that do not begin one of the client's lines: " +
          Shortened(channel.inbox));
  }
}

bool World::BeginsALine(const Channel& channel) const {
  const std::string& text = channel.inbox;
  for (size_t k = channel.client_cursor; k < lines_.size(); ++k) {
    const ClientLine& line = lines_[k];
    if (line.bytes.compare(0, text.size(), text) != 0) continue;
    // Within the run, or past it whole.
    const bool in_run = channel.inbox_fill == 0 || text.back() == kFillMark;
    if (in_run ? channel.inbox_fill <= line.fill : channel.inbox_fill == line.fill) return true;
  }
  return false;
}

void World::BrowserLineArrived(const std::string& line, uint64_t fill) {
  Channel& channel = *channel_;
  const size_t index = channel.lines_received++;
  const std::string parsed = fill > 0 ? Unsqueezed(line) : line;
  const std::optional<SpanValue> value = ReadSpans(parsed);
  if (!value) {
    Fault("the browser got a line that is no JSON: " + Shortened(line));
    return;
  }
  // The first lines of a new channel of a stateful session.
  if (index == 0 && channel.expect_replay) {
    const SpanValue* id = value->Member("id");
    if (id != nullptr && id->IsString(kReplayId)) {
      channel.replay_seen = true;
      channel.expect_initialized = kept_initialized_;
      if (Trimmed(line) != Trimmed(channel.replay_line)) {
        Fault(
            "the replayed initialize is not the latest opening a browser accepted, with the "
            "shim's id: " +
            Shortened(line) + " expected " + Shortened(channel.replay_line));
        return;
      }
      int64_t after = 0;
      if (channel.asks_before_replay_answer && !input_ended_) {
        // A request of its own first, the answer to the replay after it (not read by a machine
        // that holds the request).
        const int64_t asked_at = now_ + static_cast<int64_t>(choices_.Below(kMaxAnswerDelay + 1));
        channel.pending[{asked_at, answer_order_++}].line = BrowserRequestLine(channel) + "\n";
        after = asked_at - now_ + 1;
      }
      if (channel.refuses_replay) {
        Queue(R"({"jsonrpc":"2.0","id":")" + std::string(kReplayId) +
                  R"(","error":{"code":-32602,"message":"Unsupported protocol version: )" +
                  process_.version + R"("}})",
              {}, after);
      } else if (!channel.never_answers_replay) {
        Queue(AnswerFor("\"" + std::string(kReplayId) + "\"", "initialize"), {}, after);
      }
      return;
    }
    if (channel.expect_replay) {
      Fault("the first line on a new channel is not the replayed initialize: " + Shortened(line));
      return;
    }
  }
  if (index == 1 && channel.replay_seen && channel.expect_initialized) {
    // The machine sends its own line for it.
    const SpanValue* method = value->Member("method");
    if (method == nullptr || !method->IsString("notifications/initialized") ||
        value->Member("id") != nullptr) {
      Fault("the replayed initialize is not followed by notifications/initialized: " +
            Shortened(line));
      return;
    }
    return;
  }
  // Otherwise a whole line of the client's, after the last one this channel had, or a
  // subscription of the client's opened again, once per channel, acknowledged in `after`.
  int64_t after = 0;
  size_t at = channel.client_cursor;
  while (at < lines_complete_ && (lines_[at].bytes != line || lines_[at].fill != fill)) ++at;
  if (at < lines_complete_) {
    channel.client_cursor = at + 1;
    // An opening whose id is too long to follow is not kept.
    // The subscriptions open on an earlier channel have been opened again before it.
    for (const auto& [key, listen] : requests_) {
      if (listen.listen_alone && listen.opened && !listen.untracked && !listen.cancelled &&
          listen.answers == 0 && listen.line < channel.first_line &&
          !channel.listen_replays_seen.count(key)) {
        Fault("subscription " + listen.raw_id + " was not opened again on channel " +
              std::to_string(channel.number) + " before the client's next line");
        return;
      }
    }
    if (lines_[at].answers_browser) {
      BrowserRequest& request = browser_requests_[*lines_[at].answers_browser];
      if (request.channel != channel.number) {
        Fault("the client's answer to request " + request.raw_id + " of channel " +
              std::to_string(request.channel) + " reached the browser of channel " +
              std::to_string(channel.number));
        return;
      }
      if (request.answer_taken) {
        Fault("the client's answer to request " + request.raw_id + " reached its browser twice");
        return;
      }
      request.answer_taken = true;
      return;
    }
  } else if (!IsListenOpenedAgain(line)) {
    Fault("the browser got a line that is not one of the client's whole lines, in order: " +
          Shortened(line));
    return;
  } else if (channel.acknowledges_late) {
    after = int64_t{kReplayWaitMs} * kMs + static_cast<int64_t>(choices_.Between(1, 1500)) * kMs;
  }
  std::vector<PendingAnswer> answers;
  if (value->kind == SpanValue::Kind::kArray) {
    for (const SpanValue& element : value->elements) BrowserTakes(element, answers, after);
  } else {
    BrowserTakes(*value, answers, after);
  }
  if (value->kind == SpanValue::Kind::kArray && !answers.empty() && choices_.OneIn(2)) {
    // A batch's answers gathered into one array line.
    std::string joined = "[";
    std::vector<std::string> keys;
    for (const PendingAnswer& answer : answers) {
      joined += (joined.size() > 1 ? "," : "") + answer.line;
      keys.insert(keys.end(), answer.keys.begin(), answer.keys.end());
    }
    Queue(joined + "]", std::move(keys), after);
    return;
  }
  for (PendingAnswer& answer : answers) {
    Queue(std::move(answer.line), std::move(answer.keys), after);
  }
}

bool World::IsListenOpenedAgain(std::string_view line) {
  for (const auto& [key, request] : requests_) {
    if (request.listen && request.delivered && !request.cancelled && request.answers == 0 &&
        lines_[request.line].bytes.find(line.substr(0, line.size() - 1)) != std::string::npos &&
        channel_->listen_replays_seen.insert(key).second) {
      return true;
    }
  }
  return false;
}

// What the browser makes of one message: the answers it owes, without their line feeds.
void World::BrowserTakes(const SpanValue& message, std::vector<PendingAnswer>& answers,
                         int64_t after) {
  Channel& channel = *channel_;
  const SpanValue* method = message.Member("method");
  const SpanValue* id = message.Member("id");
  if (method == nullptr) return;
  if (id == nullptr) {
    if (method->IsString("notifications/cancelled")) {
      const SpanValue* params = message.Member("params");
      const SpanValue* request_id = params ? params->Member("requestId") : nullptr;
      const std::optional<std::string> key = request_id ? IdKey(*request_id) : std::nullopt;
      if (!key) return;
      // Not answered once cancelled, unless the answer is already on its way.
      std::erase_if(channel.pending, [&](const auto& entry) {
        return entry.second.keys.size() == 1 && entry.second.keys[0] == *key;
      });
    }
    return;
  }
  const std::optional<std::string> key = IdKey(*id);
  if (!key || !requests_.count(*key)) {
    Fault("the browser got a request the client never sent: " + std::string(id->raw));
    return;
  }
  if (method->IsString("subscriptions/listen")) {
    requests_[*key].opened = true;
    // Now and then with the subscription id's member in an object of its own before _meta,
    // naming another subscription.
    std::string decoy;
    if (choices_.OneIn(3)) {
      for (const auto& [other_key, other] : requests_) {
        if (other.listen && other_key != *key) {
          decoy = R"("x":{"io.modelcontextprotocol/subscriptionId":)" + other.raw_id + "},";
        }
      }
    }
    answers.push_back({R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)"
                       R"("params":{)" +
                           decoy + R"("_meta":{"io.modelcontextprotocol/subscriptionId":)" +
                           std::string(id->raw) +
                           R"(},"notifications":{"toolsListChanged":true}}})",
                       {}});
    if (choices_.OneIn(4)) {
      // The browser ends the subscription itself, in a while: after its acknowledgement.
      Queue(R"({"jsonrpc":"2.0","id":)" + std::string(id->raw) + R"(,"result":{}})", {*key},
            after + kMaxAnswerDelay * 5 + 1);
    }
    return;
  }
  const SpanValue* params = message.Member("params");
  const SpanValue* version = params ? params->Member("protocolVersion") : nullptr;
  if (method->IsString("initialize") && version && version->IsString("2099-01-01")) {
    answers.push_back({R"({"jsonrpc":"2.0","id":)" + std::string(id->raw) +
                           R"(,"error":{"code":-32602,"message":"Unsupported protocol version"}})",
                       {*key}});
    return;
  }
  answers.push_back({AnswerFor(std::string(id->raw), method->text), {*key}});
}

// A request of the browser's own, without its line feed. Numbered from 0 on each channel, as
// browsers do: the ids of an earlier channel's requests come again.
std::string World::BrowserRequestLine(Channel& channel) {
  constexpr std::array<std::string_view, 4> kMethods = {
      "elicitation/create", "sampling/createMessage", "roots/list", "ping"};
  BrowserRequest request;
  request.channel = channel.number;
  request.raw_id = std::to_string(channel.next_request_id++);
  request.key = *IdKeyOfText(request.raw_id);
  std::string line = R"({"jsonrpc":"2.0","id":)" + request.raw_id + R"(,"method":")" +
                     std::string(kMethods[choices_.Below(kMethods.size())]) +
                     R"(","params":{"message":"c)" + std::to_string(channel.number) + "-" +
                     request.raw_id + "\"}}";
  browser_requests_.push_back(std::move(request));
  return line;
}

void World::ReplayAnswerWritten(Channel& channel) {
  channel.replay_answer_written = true;
  if (!channel.replay_answer_written_at) channel.replay_answer_written_at = now_;
}

void World::BrowserWritesDue() {
  if (!channel_ || !channel_->alive) return;
  Channel& channel = *channel_;
  while (!channel.pending.empty() && channel.pending.begin()->first.first <= now_) {
    const std::string& line = channel.pending.begin()->second.line;
    if (line.find(kReplayId) != std::string::npos) {
      ReplayAnswerWritten(channel);
      // A browser may ask something of its own as soon as its session is open.
      if (choices_.OneIn(2)) channel.next_notice_at = now_;
    }
    browser_lines_[line.substr(0, line.size() - 1)]++;
    if (!channel.unread_since) channel.unread_since = now_;
    channel.to_shim += line;
    channel.pending.erase(channel.pending.begin());
  }
  // Notices stop once the client has ended: a browser that keeps talking keeps the shim there
  // (the quiet time starts over with each), and the run would not end. Requests of its own
  // wait for its session to be open.
  if (channel.next_notice_at <= now_ && !input_ended_) {
    std::string notice;
    if (choices_.OneIn(profile_.browser_request_in) &&
        (!channel.replay_seen || channel.replay_answer_written)) {
      notice = BrowserRequestLine(channel);
    } else {
      notice =
          R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" +
          std::to_string(answer_order_++) + "\"}}";
    }
    browser_lines_[notice]++;
    if (!channel.unread_since) channel.unread_since = now_;
    channel.to_shim += notice + "\n";
    channel.next_notice_at = now_ + static_cast<int64_t>(choices_.Between(1, 3000)) * kMs *
                                        static_cast<int64_t>(profile_.notice_in);
  }
}

// The machine has read the channel's bytes up to `end`.
void World::MachineReadBrowser(size_t end) {
  Channel& channel = *channel_;
  for (;;) {
    const size_t feed = channel.to_shim.find('\n', channel.machine_line_begin);
    if (feed == std::string::npos || feed >= end) break;
    const std::string line =
        channel.to_shim.substr(channel.machine_line_begin, feed - channel.machine_line_begin);
    channel.machine_line_begin = feed + 1;
    const std::optional<SpanValue> value = ReadSpans(line);
    if (!value) continue;
    std::vector<const SpanValue*> messages;
    if (value->kind == SpanValue::Kind::kArray) {
      for (const SpanValue& element : value->elements) messages.push_back(&element);
    } else {
      messages.push_back(&*value);
    }
    for (const SpanValue* message : messages) {
      const SpanValue* id = message->Member("id");
      const SpanValue* method = message->Member("method");
      if (method != nullptr && method->IsString("notifications/subscriptions/acknowledged")) {
        const SpanValue* params = message->Member("params");
        const SpanValue* meta = params ? params->Member("_meta") : nullptr;
        const SpanValue* acknowledged = meta ? meta->Member(kSubscriptionIdKey) : nullptr;
        if (const std::optional<std::string> key =
                acknowledged ? IdKey(*acknowledged) : std::nullopt) {
          acks_due_.push_back(*key);
          const auto listen = requests_.find(*key);
          if (channel.listen_replays_seen.count(*key) && acks_seen_[*key] > 0 &&
              listen != requests_.end() && listen->second.wants_tools_changed) {
            tools_changes_owed_.push_back(*key);
          }
        }
      }
      if (id == nullptr) continue;
      if (method != nullptr) {
        for (BrowserRequest& request : browser_requests_) {
          if (request.channel == channel.number && request.raw_id == id->raw) {
            request.read_by_machine = true;
            request.read_at = now_;
          }
        }
        continue;
      }
      const SpanValue* result = message->Member("result");
      const SpanValue* version = result ? result->Member("protocolVersion") : nullptr;
      if (id->IsString(kReplayId)) {
        if (result != nullptr) {
          channel.replay_answer_read_at = now_;
          channel.replay_result_read = true;
          tools_changed_due_ = true;
          if (version && session_version_ && !version->IsString(*session_version_)) {
            channel.replay_other_version = true;
            version_change_due_ = true;
          } else if (version && !session_version_) {
            session_version_ = version->text;
          }
        } else if (const SpanValue* error = message->Member("error")) {
          const SpanValue* words = error->Member("message");
          channel.replay_refusal_read = true;
          channel.replay_refusal = words ? words->text : std::string();
        }
        continue;
      }
      if (Request* request = FindRequest(*id)) {
        request->browser_answer_read = line;
        if (request->method == "initialize" && result == nullptr &&
            request->line == latest_opening_) {
          // Refused: the session is still the one before.
          offered_opening_.reset();
        }
        if (request->method == "initialize" && version != nullptr) {
          // The opening the session now has, with the version it speaks.
          if (request->line == latest_opening_) {
            if (offered_opening_) {
              kept_opening_ = offered_opening_;
              kept_initialized_ = offered_initialized_;
            }
            offered_opening_.reset();
            session_version_ = version->text;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Events and actions.

void World::Feed(std::string_view what) {
  Trace("event " + std::string(what));
  ++outcome_.steps;
  TakeActions();
}

void World::TakeActions() {
  SessionActions actions = machine_->TakeActions();
  Apply(actions);
}

void World::Apply(SessionActions& actions) {
  const std::string to_client = actions.to_client + std::string(actions.pass_to_client);
  const std::string to_browser = actions.to_browser + std::string(actions.pass_to_browser);
  if (keep_trace_) {
    if (!to_client.empty()) Trace("  to client: " + Shortened(to_client));
    if (!to_browser.empty()) Trace("  to browser: " + Shortened(to_browser));
    if (actions.write_recorded_report) Trace("  write the recorded report");
    for (const std::string& line : actions.stderr_lines) Trace("  stderr: " + line);
    if (actions.close_channel) Trace("  close the channel");
    if (actions.start_attempt) Trace("  start an attempt");
    Trace("  read client " + std::to_string(actions.read_client) + ", read browser " +
          std::to_string(actions.read_browser) + ", wake " +
          (actions.wake_at_us ? std::to_string(*actions.wake_at_us) : std::string("never")) +
          (actions.exit_status ? ", end " + std::to_string(*actions.exit_status) : ""));
  }
  if (!to_client.empty()) ClientReceives(to_client);
  if (!to_browser.empty()) {
    if (!channel_) {
      Fault("the machine wrote to the browser without a channel");
    } else {
      BrowserReceives(to_browser);
    }
  }
  if (actions.write_recorded_report) {
    if (!first_failure_ && !late_wait_) {
      Fault("the machine wrote a recorded report that no failure left");
    }
    if (late_wait_) late_wait_ended_at_ = now_;
    late_wait_ = false;
  }
  const bool refused = channel_ && channel_->replay_refusal_read;
  if (actions.write_recorded_report) away_said_ = true;
  for (const std::string& line : actions.stderr_lines) {
    if (line == kVersionChangedLine) version_changed_ = true;
    // "lost" and "back" in pairs, "lost" only for a session that had gone on.
    if (line == kLostLine) {
      if (away_said_) Fault("\"lost\" said twice with no \"back\" between");
      if (channel_ && channel_->replay_seen && !channel_->replay_result_read) {
        Fault("\"lost\" said for a channel whose replay was never answered");
      }
      away_said_ = true;
    }
    if (line == kBackLine) {
      if (!away_said_) Fault("\"back\" said with no \"lost\" before it");
      away_said_ = false;
    }
    if (line == kBackLine && channel_ && channel_->replay_seen &&
        !channel_->replay_answer_read_at) {
      Fault("\"back\" said before the replay was answered");
    }
    if (refused && line.find(RowOf(Failure::kInitializeUnanswered).message) != std::string::npos) {
      Fault("the browser refused the replay, and standard error says it did not answer: " + line);
    }
  }
  if (actions.exit_status && *actions.exit_status == 0 && channel_ && input_ended_ &&
      !channel_->end_told && !channel_->write_failed &&
      !(channel_->replay_seen && !channel_->replay_result_read)) {
    // The end after the client's: only once the browser has been quiet for the quiet time.
    if (now_ < std::max(end_told_at_, last_browser_bytes_at_) + int64_t{kSessionQuietMs} * kMs) {
      Fault("the machine ended " + std::to_string(now_ - last_browser_bytes_at_) +
            "us after the browser's last bytes, within the quiet time");
    } else if (channel_->unread_since && *channel_->unread_since < now_) {
      Fault("the machine ended with bytes of the browser's unread since " +
            std::to_string(*channel_->unread_since));
    }
  }
  if (actions.close_channel) {
    if (!channel_) {
      Fault("the machine closed a channel it did not have");
    } else {
      ChannelGone(actions.exit_status.has_value());
    }
  }
  // The driver returns at once: what else the actions say no longer matters.
  if (actions.exit_status) {
    ended_ = true;
    CheckEnd(*actions.exit_status);
    return;
  }
  // What the machine has read whole it has taken in once it reads the browser again: one that
  // holds a request of the browser's reads no more, and what it read after the request waits.
  // What a lost channel's machine held is gone with it.
  if (channel_ && actions.read_browser) {
    // The tools may have changed with the browser: a session that goes on after a replay says
    // so.
    if (tools_changed_due_ && !channel_->replay_other_version && !channel_->tools_changed_told) {
      Fault(
          "the session went on after its replay, and the client was not told that the tools "
          "may have changed");
    }
    if (version_change_due_) {
      Fault("the browser answered the replay with another protocol version than the session's " +
            session_version_.value_or("") + ", and the run goes on");
    }
    // An acknowledgement of a subscription the client has open has reached it, and the client
    // heard of tool changes on a subscription opened again.
    for (const std::string& key : acks_due_) {
      const auto found = requests_.find(key);
      if (found != requests_.end() && found->second.listen && !found->second.cancelled &&
          found->second.answers == 0 && acks_seen_[key] == 0) {
        Fault("a browser acknowledged subscription " + found->second.raw_id +
              ", and the client never got an acknowledgement of it");
      }
    }
    for (const std::string& key : tools_changes_owed_) {
      const Request& listen = requests_[key];
      if (!listen.cancelled && listen.answers == 0 && !listen.browser_answer_read) {
        Fault("subscription " + listen.raw_id +
              " was opened again and acknowledged, and the client was not told that the tools "
              "may have changed");
      }
    }
  }
  if (!channel_ || actions.read_browser) {
    tools_changed_due_ = false;
    version_change_due_ = false;
    acks_due_.clear();
    tools_changes_owed_.clear();
  }
  // The client's pipe holds what the machine does not follow: at the bound it is read no more
  // until answers come.
  if (actions.read_client && machine_->waiting_requests() >= kMaxTrackedRequests) {
    Fault("the machine reads the client with " + std::to_string(machine_->waiting_requests()) +
          " requests waiting, past the bound of " + std::to_string(kMaxTrackedRequests));
  }
  read_client_ = actions.read_client;
  read_browser_ = actions.read_browser;
  if (read_browser_ && !channel_) Fault("the machine reads a channel it does not have");
  if (read_browser_ && channel_ && channel_->end_told) {
    Fault("the machine reads the channel after its end (poll would report it at once, again)");
  }
  wake_at_ = actions.wake_at_us;
  if (wake_at_ && *wake_at_ <= now_) {
    Fault("the machine asks to wake at " + std::to_string(*wake_at_) +
          ", not later than the event's time (a busy loop)");
  }
  if (actions.start_attempt) attempt_asked_ = true;
}

void World::ChannelGone(bool exiting) {
  const Channel channel = std::move(*channel_);
  channel_.reset();
  // A session that had gone on (its replay answered, or nothing replayed) for the longest
  // back-off restarts it; a channel that dies right after its hello or replay does not.
  const std::optional<int64_t> went_on =
      channel.replay_seen ? channel.replay_answer_read_at : std::optional(channel.opened_at);
  const bool reset = went_on && now_ - *went_on >= int64_t{kMaxRetryMs} * kMs;
  if (reset) attempt_starts_.clear();
  if (!exiting && channel.replay_result_read && !channel.end_told && !channel.write_failed) {
    Fault(
        "the browser answered the replay with a result of the session's version, and the "
        "channel was closed as if it had not");
  }
  // Counted silent: only when nothing came, not when the answer waited unread.
  if (!exiting && channel.replay_seen && !channel.replay_result_read &&
      !channel.replay_refusal_read && !channel.end_told && !channel.write_failed &&
      channel.replay_answer_written_at && *channel.replay_answer_written_at < now_) {
    Fault("the browser answered the replay at " +
          std::to_string(*channel.replay_answer_written_at) +
          "us, and the machine counted it silent, its answer unread");
  }
  if (!exiting && channel.write_failed && read_browser_ &&
      channel.read_pos < channel.to_shim.size()) {
    Fault("the channel was counted lost after a failed write with " +
          std::to_string(channel.to_shim.size() - channel.read_pos) +
          " bytes of the browser's unread");
  }
  // The browser's requests the client has not answered are void: the client is told so.
  for (BrowserRequest& request : browser_requests_) {
    if (request.channel != channel.number) continue;
    request.lost = true;
    if (!exiting && request.reached_client && !request.answer_begun && !request.cancel_got &&
        outcome_.fault.empty()) {
      Fault("request " + request.raw_id + " of the browser of channel " +
            std::to_string(channel.number) +
            ", unanswered when the channel was lost, got no notifications/cancelled");
    }
  }
  // A later opening left unanswered leaves the session as it was: no answer to it is due now.
  offered_opening_.reset();
  latest_opening_.reset();
  // The line the loss cut: once it has ended, if it was an opening, it leaves none to replay.
  if (lines_complete_ < lines_begun_) {
    ClientLine& cut = lines_[lines_complete_];
    if (cut.began_on == channel.number && !cut.began_unconnected) cut.cut = true;
  }
  // What answers given while away now say.
  const FailureRow& unanswered = RowOf(Failure::kInitializeUnanswered);
  if (channel.replay_refusal_read) {
    reasons_ = {{"", "The browser refused to open the session again: " + channel.replay_refusal}};
  } else {
    reasons_ = {{std::string(kInFlightCode), std::string(kClosedMessage)}};
    if (channel.replay_seen && !channel.replay_result_read) {
      reasons_.emplace_back(std::string(unanswered.code), std::string(unanswered.message));
    }
  }
  read_browser_ = false;
}

StartUpOutcome World::Failed(Failure failure, std::string_view detail) {
  const FailureRow& row = RowOf(failure);
  StartUpOutcome outcome;
  outcome.failure_code = std::string(row.code);
  outcome.failure_message = std::string(row.message) + std::string(detail);
  outcome.exit_status = row.exit_status;
  return outcome;
}

StartUpOutcome World::Admitted(int64_t at) {
  // The driver closes the channel it still holds when it takes the new one.
  if (channel_) ChannelGone(false);
  Channel channel;
  channel.number = ++channels_opened_;
  channel.opened_at = at;
  channel.client_cursor = lines_complete_;
  channel.first_line = lines_complete_;
  channel.expect_replay = kept_opening_.has_value();
  const auto replay_of = [&](size_t index) {
    const ClientLine& line = lines_[index];
    const Request& request = requests_[line.request_keys[0]];
    const size_t begin = line.bytes.find("\"id\":" + request.raw_id) + 5;
    return line.bytes.substr(0, begin) + "\"" + std::string(kReplayId) + "\"" +
           line.bytes.substr(begin + request.raw_id.size());
  };
  if (kept_opening_) channel.replay_line = replay_of(*kept_opening_);
  channel.never_answers_replay = choices_.OneIn(profile_.silent_replay_in);
  channel.refuses_replay = choices_.OneIn(profile_.silent_replay_in * 3);
  channel.asks_before_replay_answer = choices_.OneIn(profile_.asks_before_replay_answer_in);
  channel.acknowledges_late = choices_.OneIn(profile_.late_acknowledgement_in);
  channel.next_notice_at = at + static_cast<int64_t>(choices_.Between(1, 2000)) * kMs *
                                    static_cast<int64_t>(profile_.notice_in);
  channel_ = std::move(channel);
  if (late_wait_) late_wait_ended_at_ = now_;
  late_wait_ = false;
  StartUpOutcome outcome;
  outcome.admitted = true;
  // A notice the browser wrote right after its hello reply comes with it, whole or in part.
  if (choices_.OneIn(6)) {
    const std::string notice =
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"hello"}})";
    browser_lines_[notice]++;
    channel_->to_shim = notice + "\n";
    const size_t given = choices_.Below(channel_->to_shim.size() + 1);
    outcome.pending = channel_->to_shim.substr(0, given);
    channel_->read_pos = given;
    MachineReadBrowser(given);
  }
  if (choices_.OneIn(profile_.flap_in)) {
    // Admits us and closes the channel at once, and does so again on the next try.
    BrowserDies(false);
    process_.up_at = at;
  }
  return outcome;
}

void World::RunAttempt() {
  attempt_asked_ = false;
  const int64_t start = now_;
  if (!attempt_starts_.empty()) {
    const size_t n = attempt_starts_.size();
    const int64_t needed =
        std::min<int64_t>(int64_t{kFirstRetryMs} << std::min<size_t>(n - 1, 10), kMaxRetryMs) * kMs;
    if (start - attempt_starts_.back() < needed) {
      Fault("attempt " + std::to_string(n + 1) + " since the back-off's start came " +
            std::to_string(start - attempt_starts_.back()) + "us after the one before; " +
            std::to_string(needed) + "us due");
    }
  }
  attempt_starts_.push_back(start);
  if (process_.up_at <= now_) process_.up = true;
  int64_t duration = static_cast<int64_t>(choices_.Below(3)) * kMs;
  StartUpOutcome outcome;
  std::string described;
  const bool odd_row = choices_.OneIn(profile_.failure_row_in);
  if (process_.up && !odd_row && !choices_.OneIn(profile_.refuse_in)) {
    now_ += duration;
    outcome = Admitted(start);
    described = "admitted on channel " + std::to_string(channel_->number) +
                (outcome.pending.empty() ? "" : " with " + Shortened(outcome.pending));
  } else {
    constexpr std::array<Failure, 5> kAbsence = {
        Failure::kNoControlRecord, Failure::kBrowserNotRunning, Failure::kChannelMissing,
        Failure::kTokenMissing, Failure::kConnectFailed};
    Failure failure = kAbsence[choices_.Below(kAbsence.size())];
    if (odd_row) failure = static_cast<Failure>(choices_.Below(16));
    if (process_.up && !odd_row) failure = Failure::kHelloRefused;
    if (!process_.up && choices_.OneIn(profile_.hang_in)) {
      // A browser going or coming takes the connection and says nothing: the attempt takes
      // all the patience the driver gives it.
      failure = Failure::kHelloNoReply;
      duration = int64_t{kReplayWaitMs} * kMs;
    }
    now_ += duration;
    outcome = Failed(failure, failure == Failure::kHelloRefused ? "busy" : "");
    described = "failed: " + outcome.failure_code + " " + outcome.failure_message;
    reasons_ = {{outcome.failure_code, outcome.failure_message}};
    if (late_wait_) late_failure_status_ = outcome.exit_status;
  }
  // The time of an attempt counts for what the client waits to be read: the driver reads
  // nothing meanwhile.
  attempts_time_ += now_ - start;
  machine_->OnAttempt(now_, std::move(outcome));
  Feed("attempt " + described);
}

// ---------------------------------------------------------------------------------------------
// Moves.

// The client writes into its pipe at its own pace, whether the machine reads or not.
void World::ClientWrites() {
  if (written_ == stream_size_) AddLine();
  const ClientLine& current = lines_[LineAt(written_)];
  const uint64_t line_end = current.begin + current.size;
  // The rest of the line first, so that a fuzz input that has run dry writes whole lines.
  uint64_t length = line_end - written_;
  switch (choices_.Below(5)) {
    case 1:
      length = 1;
      break;
    case 2:
      length = choices_.Between(1, line_end - written_);
      break;
    case 3:
      // Up to the end of this line and into the next ones.
      if (messages_left_ > 1 && choices_.OneIn(2)) {
        AddLine();
        --messages_left_;
      }
      length = choices_.Between(1, stream_size_ - written_);
      break;
    default:
      break;
  }
  written_ += length;
  if (!unread_since_) unread_since_ = now_;
  if (written_ == line_end && messages_left_ > 0) --messages_left_;
  if (keep_trace_) Trace("the client writes " + StreamTrace(written_ - length, length));
}

// The machine reads what the pipe holds, all of it or a part.
void World::MachineReadsClient() {
  const uint64_t available = std::min(written_ - delivered_, kMaxRead);
  const uint64_t length = choices_.OneIn(3) ? choices_.Between(1, available) : available;
  const std::string bytes = StreamBytes(delivered_, length);
  delivered_ += length;
  DeliveredUpTo(delivered_);
  // Read: what the client waits for counts from now.
  unread_since_ = delivered_ < written_ ? std::optional(now_) : std::nullopt;
  machine_->OnClientBytes(now_, bytes);
  Feed(keep_trace_ ? "client bytes " + Shortened(bytes) : std::string());
}

// The client closes its end; the machine hears of it as the end of input once it has read
// the pipe empty, or as a hang-up while it is not reading.
void World::ClientEnds() {
  input_ended_ = true;
  stream_size_ = written_;
  owed_answers_.clear();
  Trace("the client closes its end");
}

void World::TellEnd() {
  end_told_at_ = now_;
  attempts_time_at_end_ = attempts_time_;
  if (read_client_) {
    end_delivered_ = true;
    machine_->OnClientEnd(now_);
    Feed("client input ends");
  } else {
    hang_up_told_ = true;
    hang_up_in_late_wait_ = late_wait_;
    machine_->OnClientHangUp(now_);
    Feed("client hangs up");
  }
}

void World::BrowserSends() {
  Channel& channel = *channel_;
  if (channel.read_pos == channel.to_shim.size()) {
    channel.end_told = true;
    machine_->OnBrowserEnd(now_);
    Feed("browser channel ends");
    return;
  }
  const size_t left = channel.to_shim.size() - channel.read_pos;
  size_t length = left;
  switch (choices_.Below(4)) {
    case 1:
      length = choices_.Between(1, std::min<size_t>(left, 65536));
      break;
    case 2:
      length = choices_.Between(1, std::min<size_t>(left, 8));
      break;
    default:
      break;
  }
  const std::string bytes = channel.to_shim.substr(channel.read_pos, length);
  channel.read_pos += length;
  if (channel.read_pos == channel.to_shim.size()) channel.unread_since.reset();
  last_browser_bytes_at_ = now_;
  MachineReadBrowser(channel.read_pos);
  machine_->OnBrowserBytes(now_, bytes);
  Feed(keep_trace_ ? "browser sends " + Shortened(bytes) : std::string());
}

void World::BrowserDies(bool cut) {
  Channel& channel = *channel_;
  if (!channel.alive) return;
  BrowserWritesDue();
  if (choices_.OneIn(3)) {
    // It answers all it has and closes: the answers wait in the socket to be read, whatever
    // the shim writes meanwhile.
    for (const auto& [due, answer] : channel.pending) {
      browser_lines_[answer.line.substr(0, answer.line.size() - 1)]++;
      if (answer.line.find(kReplayId) != std::string::npos) ReplayAnswerWritten(channel);
      channel.to_shim += answer.line;
    }
    if (!channel.pending.empty() && !channel.unread_since) channel.unread_since = now_;
    channel.pending.clear();
  }
  if (cut && !channel.pending.empty()) {
    // A reply cut at any byte.
    const std::string& line = channel.pending.begin()->second.line;
    const std::string cut = line.substr(0, choices_.Below(line.size()));
    channel.to_shim += cut;
    cut_lines_.push_back(cut);
    if (!cut.empty() && !channel.unread_since) channel.unread_since = now_;
  }
  channel.alive = false;
  channel.pending.clear();
  process_.up = false;
  int64_t down = static_cast<int64_t>(choices_.Below(300)) * kMs;
  if (choices_.OneIn(profile_.long_down_in))
    down = static_cast<int64_t>(choices_.Between(1, 20)) * kSecond;
  if (choices_.OneIn(4)) down = 0;
  process_.up_at = now_ + down;
  if (choices_.OneIn(10)) process_.version = choices_.OneIn(2) ? "2025-06-18" : "2025-11-25";
  if (choices_.OneIn(5)) process_.tools = choices_.OneIn(2) ? 23 : 24;
  Trace("browser dies" + std::string(cut ? " cutting a reply" : "") + ", back at " +
        std::to_string(process_.up_at));
}

int64_t World::NextTimer() const {
  int64_t next = kRunBound;
  if (wake_at_) next = std::min(next, *wake_at_);
  if (channel_ && channel_->alive) {
    if (!channel_->pending.empty()) next = std::min(next, channel_->pending.begin()->first.first);
    if (!input_ended_) next = std::min(next, channel_->next_notice_at);
  }
  if (!process_.up) next = std::min(next, process_.up_at);
  if (!input_ended_ && !owed_answers_.empty()) next = std::min(next, owed_answers_[0].due);
  return next;
}

void World::AdvanceTime() {
  int64_t target = NextTimer();
  if (target <= now_) target = now_ + 1;
  switch (choices_.Below(4)) {
    case 1:
      target = std::min(target, now_ + static_cast<int64_t>(choices_.Between(1, 50)) * kMs);
      break;
    case 2:
      target = std::min(target, now_ + static_cast<int64_t>(choices_.Between(1, 1000)));
      break;
    default:
      break;
  }
  now_ = target;
  if (!process_.up && process_.up_at <= now_) process_.up = true;
  BrowserWritesDue();
  if (wake_at_ && *wake_at_ <= now_) {
    wake_at_.reset();
    machine_->OnTime(now_);
    Feed("time");
  } else {
    Trace("time passes");
  }
}

bool World::AllAnswered() const { return open_.empty(); }

// One move of the world; false when the run is over.
bool World::Move() {
  if (ended_ || !outcome_.fault.empty()) return false;
  // What the driver does at once after an event, before it waits again.
  if (write_failure_due_) {
    write_failure_due_ = false;
    if (channel_) {
      machine_->OnBrowserWriteFailed(now_);
      Feed("a write to the channel fails");
      return true;
    }
  }
  if (attempt_asked_) {
    RunAttempt();
    return true;
  }
  if (!wind_down_ && (messages_left_ == 0 || choices_.Exhausted())) {
    wind_down_ = true;
    Trace("the client writes the rest of its line and waits for its answers");
    written_ = stream_size_;
    if (written_ > delivered_ && !unread_since_) unread_since_ = now_;
  }
  if (wind_down_ && !input_ended_ && delivered_ == written_ &&
      (AllAnswered() || profile_.leaves_early)) {
    Trace(AllAnswered() ? "the client has every answer" : "the client leaves, answered or not");
    ClientEnds();
  }
  const bool readable = read_client_ && delivered_ < written_;
  // The end, or a hang-up, that poll reports at once.
  const bool end_due =
      input_ended_ && !end_delivered_ &&
      ((read_client_ && delivered_ == written_) || (!read_client_ && !hang_up_told_));
  const bool browser_can = read_browser_ && channel_ && !channel_->end_told &&
                           (channel_->read_pos < channel_->to_shim.size() || !channel_->alive);
  const bool client_can_write = !input_ended_ && !wind_down_;
  const bool can_die = channel_ && channel_->alive;
  const bool answer_due = !input_ended_ && !owed_answers_.empty() && owed_answers_[0].due <= now_;
  // Weights of the moves. What poll would report at once leaves no time to pass.
  const uint64_t w_read = readable ? 8 : 0;
  const uint64_t w_end_told = end_due ? 8 : 0;
  const uint64_t w_browser = browser_can ? 8 : 0;
  const uint64_t w_write = client_can_write ? 6 : 0;
  const uint64_t w_close = client_can_write && choices_.OneIn(profile_.early_end_in) ? 1 : 0;
  // A flood goes past the bound before a loss: the machine then answers every request it follows.
  const bool flooded = profile_.flood && machine_->waiting_requests() >= kMaxTrackedRequests;
  const uint64_t w_die = !can_die ? 0 : flooded ? 16 : profile_.death_weight;
  const uint64_t w_answer = answer_due ? 6 : 0;
  const uint64_t w_time = readable || end_due || browser_can || answer_due ? 0 : 4;
  uint64_t pick = choices_.Below(w_read + w_end_told + w_browser + w_write + w_close + w_die +
                                 w_answer + w_time);
  if (pick < w_read) {
    MachineReadsClient();
    return true;
  }
  pick -= w_read;
  if (pick < w_end_told) {
    TellEnd();
    return true;
  }
  pick -= w_end_told;
  if (pick < w_browser) {
    BrowserSends();
    return true;
  }
  pick -= w_browser;
  if (pick < w_write) {
    ClientWrites();
    return true;
  }
  pick -= w_write;
  if (pick < w_close) {
    ClientEnds();
    return true;
  }
  pick -= w_close;
  if (pick < w_die) {
    BrowserDies(choices_.OneIn(profile_.cut_in));
    return true;
  }
  pick -= w_die;
  if (pick < w_answer) {
    ClientAnswersBrowser();
    return true;
  }
  AdvanceTime();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Checks.

// The latest time the machine may end at, once told that the client's input ended: the quiet
// time after the end or after the browser's last bytes, whichever is later, and the time the
// driver spent in attempts since.
// A hang-up told while a replay waits for its answer leaves the client's last bytes unread
// until the replay is over: the wait for it comes on top, but in the late wait, where the
// hang-up ends the run at once.
int64_t World::EndDue() const {
  const int64_t replay_wait =
      hang_up_told_ && !hang_up_in_late_wait_ ? int64_t{kReplayWaitMs} * kMs : 0;
  return std::max(end_told_at_, last_browser_bytes_at_) + int64_t{kSessionQuietMs} * kMs +
         replay_wait + (attempts_time_ - attempts_time_at_end_);
}

void World::CheckAfterStep() {
  if (ended_ || !outcome_.fault.empty()) return;
  if (now_ > kRunBound || outcome_.steps > kStepBound) {
    Fault("the run does not end");
    return;
  }
  if (!input_ended_ && !open_.empty() && now_ > open_.begin()->first + attempts_time_) {
    const Request& request = requests_[open_.begin()->second];
    Fault("request " + request.raw_id + " (" + request.method + ") still unanswered " +
          std::to_string(now_ - attempts_time_ - request.deadline + kAnswerBound) +
          "us after it was sent, time in attempts aside");
    return;
  }
  // The waiting list holds nothing the client has had its answer to or has cancelled.
  if (machine_->waiting_requests() > might_wait_ ||
      machine_->waiting_requests() > kMaxTrackedRequests + kMaxAnsweredBatch) {
    Fault("the machine waits on " + std::to_string(machine_->waiting_requests()) +
          " requests; the client has " + std::to_string(might_wait_) + " open");
    return;
  }
  // Only a read counts: not an attempt, nor a machine that says it reads and then starts one.
  const int64_t unread_bound =
      late_wait_ ? int64_t{kLateBrowserWaitMs} * kMs + kUnreadBound : kUnreadBound;
  const bool client_waits = delivered_ < written_;
  if (unread_since_ && client_waits &&
      now_ - std::max(*unread_since_, late_wait_ended_at_) > unread_bound) {
    Fault("the client has not been read for " +
          std::to_string(now_ - std::max(*unread_since_, late_wait_ended_at_)) + "us");
    return;
  }
  // A request of the browser's the machine has read reaches the client, held at most until
  // the client has answered an earlier channel's request of the same id, or a second.
  if (channel_) {
    for (const BrowserRequest& request : browser_requests_) {
      if (request.channel == channel_->number && request.read_by_machine &&
          !request.reached_client &&
          now_ - request.read_at > int64_t{kReplayWaitMs} * kMs + kMaxAnswerDelay) {
        Fault("request " + request.raw_id + " of the browser's, read " +
              std::to_string(now_ - request.read_at) + "us ago, has not reached the client");
        return;
      }
    }
  }
  if ((end_delivered_ || hang_up_told_) && now_ > EndDue() + kMs) {
    Fault("the machine still runs " + std::to_string(now_ - end_told_at_) +
          "us after the client's input ended, past the quiet time");
    return;
  }
  if (!wake_at_ && !read_client_ && !read_browser_ && !attempt_asked_ &&
      (end_delivered_ || hang_up_told_)) {
    Fault("after the client's end the machine waits for nothing: it would stall for ever");
  }
}

void World::CheckEnd(int status) {
  Trace("the machine ends with status " + std::to_string(status));
  if (!input_ended_ && !version_changed_) {
    Fault("the machine ended with status " + std::to_string(status) +
          " while the client was still there");
  }
  if (version_changed_ && status != 1) {
    Fault("the browser came back speaking another version, and the run ended with " +
          std::to_string(status));
  }
  if (hang_up_in_late_wait_ && status != late_failure_status_) {
    Fault("end of input during the late wait ended the run with " + std::to_string(status) +
          ", not the last failure's " + std::to_string(late_failure_status_));
  }
  if ((end_delivered_ || hang_up_told_) && now_ > EndDue() + kMs) {
    Fault("the machine ended " + std::to_string(now_ - end_told_at_) +
          "us after the client's input ended, past the quiet time");
  }
  for (const auto& [key, request] : requests_) {
    if (request.browser_answer_read && !request.browser_answer_seen_by_client &&
        request.answers == 0) {
      Fault("the browser's answer to " + request.raw_id + " was read but never reached the client");
      return;
    }
  }
}

SimulationOutcome World::Run() {
  stateful_ = !choices_.OneIn(3);
  profile_.death_weight = choices_.OneIn(4) ? 0 : choices_.Between(1, 3);
  profile_.cut_in = choices_.Between(1, 4);
  profile_.refuse_in = choices_.Between(5, 40);
  profile_.flap_in = choices_.OneIn(5) ? 2 : 30;
  profile_.silent_replay_in = choices_.OneIn(5) ? 2 : 25;
  profile_.big_answer_in = 60;
  profile_.notice_in = choices_.Between(1, 10);
  profile_.long_down_in = choices_.Between(3, 30);
  profile_.early_end_in = choices_.OneIn(3) ? 200 : 100000;
  profile_.batch_in = choices_.Between(3, 20);
  profile_.cancel_in = choices_.Between(2, 8);
  profile_.failure_row_in = choices_.Between(8, 60);
  messages_left_ = choices_.Between(3, 40);
  profile_.flood = choices_.OneIn(500);
  if (profile_.flood) messages_left_ = 100;
  profile_.long_lines = choices_.OneIn(80);
  profile_.double_ids = choices_.OneIn(4);
  profile_.browser_request_in = choices_.OneIn(3) ? 2 : 6;
  profile_.asks_before_replay_answer_in = choices_.OneIn(3) ? 2 : 8;
  profile_.late_acknowledgement_in = choices_.OneIn(3) ? 2 : 8;
  profile_.second_initialize_in = choices_.OneIn(3) ? 6 : 40;
  profile_.hang_in = choices_.OneIn(4) ? 2 : 30;
  profile_.leaves_early = choices_.OneIn(4);
  Trace(std::string("a ") + (stateful_ ? "stateful" : "stateless") + " client, " +
        std::to_string(messages_left_) + " messages");
  StartUpOutcome first;
  if (choices_.OneIn(3)) {
    // A browser starting or going as the client starts: what the first start-up met is waited
    // out, and the browser may be back at once.
    process_.up = false;
    process_.up_at = choices_.OneIn(4) ? static_cast<int64_t>(choices_.Below(200)) * kMs
                                       : static_cast<int64_t>(choices_.Below(12000)) * kMs;
    constexpr std::array<Failure, 6> kStarting = {
        Failure::kNoControlRecord, Failure::kBrowserNotRunning, Failure::kChannelMissing,
        Failure::kTokenMissing,    Failure::kConnectFailed,     Failure::kHelloNoReply};
    first = Failed(kStarting[choices_.Below(kStarting.size())], "");
    first_failure_ = first;
    reasons_ = {{first.failure_code, first.failure_message}};
    late_failure_status_ = first.exit_status;
    late_wait_ = true;
    // The start-up was the first attempt of the back-off.
    attempt_starts_.push_back(0);
    Trace("the first start-up failed: " + first.failure_code);
  } else {
    first = Admitted(0);
    Trace("the first start-up admitted us");
  }
  machine_.emplace(now_, std::move(first));
  Feed("start");
  CheckAfterStep();
  while (Move()) CheckAfterStep();
  outcome_.virtual_us = now_;
  return std::move(outcome_);
}

}  // namespace

SimulationOutcome Simulate(Choices& choices, bool keep_trace) {
  World world(choices, keep_trace);
  return world.Run();
}

}  // namespace halvoren::test_support
