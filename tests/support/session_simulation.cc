#include "support/session_simulation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

struct ClientLine {
  std::string bytes;  // the line feed included
  uint64_t begin = 0;
  std::vector<std::string> request_keys;
  bool initialize = false;
  bool initialized = false;
  std::optional<std::string> listen_key;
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
  size_t lines_received = 0;
  size_t client_cursor = 0;  // the next client line it may receive
  // The shape its first lines must have.
  bool expect_replay = false;
  bool allow_replay = false;
  bool expect_initialized = false;
  std::string replay_line;  // the line the replay must be
  bool replay_seen = false;
  std::set<std::string> listen_replays_seen;
  std::optional<int64_t> replay_answer_read_at;
  // The browser's ways.
  bool never_answers_replay = false;
  bool refuses_replay = false;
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
  // A client that keeps thousands of requests waiting.
  bool flood;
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
  void MachineReadsClient();
  void ClientEnds();
  void TellEnd();
  bool AllAnswered() const;
  void BrowserSends();
  void BrowserDies(bool cut);
  void AdvanceTime();
  int64_t NextTimer() const;
  void BrowserWritesDue();

  // The client.
  std::string NewId();
  std::string MessageFor(std::string_view method, const std::string& id, bool request);
  void AddLine();
  void ClientReceives(std::string_view bytes);
  void ClientLineArrived(std::string_view line);
  void CheckToolsChanged(const SpanValue& message);
  void ClientAnswer(const SpanValue& message, bool from_browser, std::string_view line);
  void DeliveredUpTo(uint64_t end);

  // The browser.
  void BrowserReceives(std::string_view bytes);
  void BrowserLineArrived(std::string_view line);
  void BrowserTakes(const SpanValue& message, std::vector<PendingAnswer>& answers);
  bool IsListenOpenedAgain(std::string_view line);
  std::string AnswerFor(const std::string& id_raw, std::string_view method);
  PendingAnswer& Queue(std::string line, std::vector<std::string> keys);
  void ChannelGone();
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
  std::string stream_;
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
  // Answers the client owes to requests of the browser's.
  std::vector<std::string> owed_answers_;
  bool initialize_delivered_ = false;
  bool initialized_delivered_ = false;
  std::optional<size_t> initialize_line_;
  bool session_opened_ = false;  // the browser has had the whole initialize line
  std::optional<int64_t> unread_since_;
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
  // The codes an answer given while away may carry: the last real reason.
  std::set<std::string> reason_codes_;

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
        raw = std::to_string(9007199254740993ULL + n * 7919);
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
    if (!key || key == "s" + std::string(kReplayId)) continue;
    if (used_keys_.insert(*key).second) return raw;
  }
}

std::string World::MessageFor(std::string_view method, const std::string& id, bool request) {
  std::string params;
  if (method == "initialize") {
    params = R"({"protocolVersion":"2025-06-18","capabilities":{},)"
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
  line.begin = stream_.size();
  if (!owed_answers_.empty()) {
    // The client answers the browser's requests, as soon as it writes again.
    line.bytes = owed_answers_.front() + "\n";
    owed_answers_.erase(owed_answers_.begin());
    stream_ += line.bytes;
    lines_.push_back(std::move(line));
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
    parts.push_back(MessageFor(method, id, true));
    requests_[key].wants_tools_changed =
        request.listen && parts.back().find(R"("toolsListChanged":true)") != std::string::npos;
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
      add_request(method);
    }
  };
  if (stateful_ && !initialize_line_) {
    initialize_line_ = lines_.size();
    line.initialize = true;
    add_request("initialize");
  } else if (stateful_ && !line.initialize && lines_.size() == *initialize_line_ + 1 &&
             !choices_.OneIn(10)) {
    line.initialized = true;
    parts.push_back(MessageFor("notifications/initialized", "", false));
  } else if (profile_.flood) {
    // Requests by the hundred, more than the machine follows at once.
    for (int k = 0; k < 100; ++k) add_request("ping");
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
    bytes = "[";
    for (size_t i = 0; i < parts.size(); ++i) bytes += (i > 0 ? "," : "") + parts[i];
    bytes += "]";
  }
  if (choices_.OneIn(8)) bytes = " " + bytes + " ";
  line.bytes = bytes + (choices_.OneIn(12) ? "\r\n" : "\n");
  for (const auto& [part, key] : cancel_parts) {
    cancels_.emplace(line.begin + bytes.find(part) + part.size(), key);
  }
  if (!ReadSpans(line.bytes)) Fault("the simulated client wrote a line that is no JSON");
  stream_ += line.bytes;
  lines_.push_back(std::move(line));
}

// The machine has had the client's stream up to `end`: lines ended there are sent.
void World::DeliveredUpTo(uint64_t end) {
  while (lines_begun_ < lines_.size() && lines_[lines_begun_].begin < end) {
    for (const std::string& key : lines_[lines_begun_].request_keys) {
      Request& request = requests_[key];
      request.counted = !request.untracked;
      if (request.counted) ++might_wait_;
    }
    ++lines_begun_;
  }
  while (lines_complete_ < lines_.size() &&
         lines_[lines_complete_].begin + lines_[lines_complete_].bytes.size() <= end) {
    const ClientLine& line = lines_[lines_complete_++];
    for (const std::string& key : line.request_keys) {
      Request& request = requests_[key];
      request.delivered = true;
      request.deadline = now_ + kAnswerBound - attempts_time_;
      if (request.answers == 0 && !request.cancelled && !request.listen && !request.untracked) {
        open_.emplace(request.deadline, key);
      }
    }
    if (line.initialize) initialize_delivered_ = true;
    if (line.initialized) initialized_delivered_ = true;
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
      if (!from_browser && !method->IsString("notifications/tools/list_changed")) {
        Fault("the client got a message from the shim that is no answer: " + Shortened(line));
      }
      if (!from_browser) CheckToolsChanged(*message);
      const SpanValue* id = message->Member("id");
      if (from_browser && id != nullptr && !input_ended_) {
        owed_answers_.push_back(R"({"jsonrpc":"2.0","id":)" + std::string(id->raw) +
                                R"(,"result":{"roots":[]}})");
      }
      continue;
    }
    ClientAnswer(*message, from_browser, line);
  }
}

// The shim's notifications/tools/list_changed: after a replay, or on a subscription that asked
// for it.
void World::CheckToolsChanged(const SpanValue& message) {
  const SpanValue* params = message.Member("params");
  const SpanValue* meta = params ? params->Member("_meta") : nullptr;
  const SpanValue* id = meta ? meta->Member(kSubscriptionIdKey) : nullptr;
  if (id == nullptr) return;
  const std::optional<std::string> key = IdKey(*id);
  const auto found = key ? requests_.find(*key) : requests_.end();
  if (found == requests_.end() || !found->second.listen || !found->second.wants_tools_changed) {
    Fault("notifications/tools/list_changed on a subscription that did not ask for it: " +
          std::string(id->raw));
  }
}

void World::ClientAnswer(const SpanValue& message, bool from_browser, std::string_view line) {
  const SpanValue* id = message.Member("id");
  const std::optional<std::string> key = id ? IdKey(*id) : std::nullopt;
  const auto found = key ? requests_.find(*key) : requests_.end();
  // A request of a batch may be answered before its line has ended.
  if (found == requests_.end() || lines_[found->second.line].begin >= delivered_) {
    Fault("the client got an answer for an id it never sent: " + Shortened(line));
    return;
  }
  Request& request = found->second;
  open_.erase({request.deadline, *key});
  if (request.counted && request.answers == 0 && !request.cancelled) --might_wait_;
  if (++request.answers > 1) {
    Fault("request " + request.raw_id + " answered a second time: " + Shortened(line));
    return;
  }
  if (from_browser) {
    if (request.browser_answer_read && *request.browser_answer_read == line) {
      request.browser_answer_seen_by_client = true;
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
  const SpanValue* error = message.Member("error");
  const SpanValue* result = message.Member("result");
  std::string_view code;
  if (error != nullptr) {
    const SpanValue* number = error->Member("code");
    const SpanValue* data = error->Member("data");
    const SpanValue* data_code = data ? data->Member("code") : nullptr;
    const SpanValue* text = error->Member("message");
    if (number == nullptr || number->raw != std::to_string(kShimErrorCode) ||
        data_code == nullptr || data_code->kind != SpanValue::Kind::kString ||
        data_code->text.empty() || text == nullptr || text->kind != SpanValue::Kind::kString ||
        text->text.empty()) {
      Fault("the shim's error answer lacks its code, reason or message: " + Shortened(line));
      return;
    }
    code = data_code->text;
  } else if (result != nullptr && request.method == "tools/call") {
    const SpanValue* is_error = result->Member("isError");
    const SpanValue* content = result->Member("content");
    if (is_error == nullptr || is_error->raw != "true" || content == nullptr ||
        content->elements.size() != 1 || !content->elements[0].Member("type") ||
        !content->elements[0].Member("type")->IsString("text") ||
        !content->elements[0].Member("text") || content->elements[0].Member("text")->text.empty()) {
      Fault("the shim's tool result is not an error result with one text: " + Shortened(line));
    }
    return;
  } else {
    Fault("a success answer that no browser sent: " + Shortened(line));
    return;
  }
  if (!reason_codes_.empty() && !channel_ && !reason_codes_.count(std::string(code))) {
    Fault("an answer given while away says " + std::string(code) + ", the last reason was " +
          *reason_codes_.begin());
  }
}

// ---------------------------------------------------------------------------------------------
// The browser.

std::string World::AnswerFor(const std::string& id_raw, std::string_view method) {
  const std::string id = Respell(id_raw, choices_);
  if (choices_.OneIn(15)) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-32601,"message":"Method not found"}})";
  }
  std::string result;
  if (method == "initialize") {
    result = R"({"protocolVersion":")" + process_.version +
             R"(","capabilities":{"tools":{"listChanged":true}},)"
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

PendingAnswer& World::Queue(std::string line, std::vector<std::string> keys) {
  const int64_t ready_at = now_ + static_cast<int64_t>(choices_.Below(kMaxAnswerDelay + 1));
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
  channel.inbox += bytes;
  size_t start = 0;
  for (;;) {
    const size_t end = channel.inbox.find('\n', start);
    if (end == std::string::npos) break;
    BrowserLineArrived(std::string_view(channel.inbox).substr(start, end + 1 - start));
    start = end + 1;
    if (!channel_) return;
  }
  channel.inbox.erase(0, start);
  // A line in progress is the start of one of the client's lines, never the rest of one.
  if (!channel.inbox.empty()) {
    bool begins_a_line = false;
    for (size_t k = channel.client_cursor; k < lines_.size() && !begins_a_line; ++k) {
      begins_a_line = lines_[k].bytes.compare(0, channel.inbox.size(), channel.inbox) == 0;
    }
    if (!begins_a_line) {
      Fault("the browser got bytes that do not begin one of the client's lines: " +
            Shortened(channel.inbox));
    }
  }
}

void World::BrowserLineArrived(std::string_view line) {
  Channel& channel = *channel_;
  const size_t index = channel.lines_received++;
  const std::optional<SpanValue> value = ReadSpans(line);
  if (!value) {
    Fault("the browser got a line that is no JSON: " + Shortened(line));
    return;
  }
  // The first lines of a new channel of a stateful session.
  if (index == 0 && (channel.expect_replay || channel.allow_replay)) {
    const SpanValue* id = value->Member("id");
    if (id != nullptr && id->IsString(kReplayId)) {
      channel.replay_seen = true;
      channel.expect_initialized = initialized_delivered_;
      if (Trimmed(line) != Trimmed(channel.replay_line)) {
        Fault("the replayed initialize is not the client's with the shim's id: " + Shortened(line) +
              " expected " + Shortened(channel.replay_line));
        return;
      }
      if (channel.refuses_replay) {
        Queue(R"({"jsonrpc":"2.0","id":")" + std::string(kReplayId) +
                  R"(","error":{"code":-32600,"message":"no"}})",
              {});
      } else if (!channel.never_answers_replay) {
        const PendingAnswer& answer =
            Queue(AnswerFor("\"" + std::string(kReplayId) + "\"", "initialize"), {});
        // The answer an error now and then: the replay must have a result.
        if (answer.line.find("\"error\"") != std::string::npos) {
          channel.refuses_replay = true;
        }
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
  // subscription of the client's opened again, once per channel.
  size_t at = channel.client_cursor;
  while (at < lines_complete_ && lines_[at].bytes != line) ++at;
  if (at < lines_complete_) {
    channel.client_cursor = at + 1;
    // An opening whose id is too long to follow is not kept.
    if (lines_[at].initialize && !requests_[lines_[at].request_keys[0]].untracked) {
      session_opened_ = true;
    }
  } else if (!IsListenOpenedAgain(line)) {
    Fault("the browser got a line that is not one of the client's whole lines, in order: " +
          Shortened(line));
    return;
  }
  std::vector<PendingAnswer> answers;
  if (value->kind == SpanValue::Kind::kArray) {
    for (const SpanValue& element : value->elements) BrowserTakes(element, answers);
  } else {
    BrowserTakes(*value, answers);
  }
  if (value->kind == SpanValue::Kind::kArray && !answers.empty() && choices_.OneIn(2)) {
    // A batch's answers gathered into one array line.
    std::string joined = "[";
    std::vector<std::string> keys;
    for (const PendingAnswer& answer : answers) {
      joined += (joined.size() > 1 ? "," : "") + answer.line;
      keys.insert(keys.end(), answer.keys.begin(), answer.keys.end());
    }
    Queue(joined + "]", std::move(keys));
    return;
  }
  for (PendingAnswer& answer : answers) Queue(std::move(answer.line), std::move(answer.keys));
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
void World::BrowserTakes(const SpanValue& message, std::vector<PendingAnswer>& answers) {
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
    answers.push_back({R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)"
                       R"("params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
                           std::string(id->raw) +
                           R"(},"notifications":{"toolsListChanged":true}}})",
                       {}});
    return;
  }
  answers.push_back({AnswerFor(std::string(id->raw), method->text), {*key}});
}

void World::BrowserWritesDue() {
  if (!channel_ || !channel_->alive) return;
  Channel& channel = *channel_;
  while (!channel.pending.empty() && channel.pending.begin()->first.first <= now_) {
    const std::string& line = channel.pending.begin()->second.line;
    browser_lines_[line.substr(0, line.size() - 1)]++;
    channel.to_shim += line;
    channel.pending.erase(channel.pending.begin());
  }
  // Notices stop once the client has ended: a browser that keeps talking keeps the shim there
  // (the quiet time starts over with each), and the run would not end.
  if (channel.next_notice_at <= now_ && !input_ended_) {
    // A notice, or now and then a request of the browser's own, under an id of its own id
    // space that may well equal one of the client's.
    const std::string notice =
        choices_.OneIn(3)
            ? R"({"jsonrpc":"2.0","id":)" + std::to_string(answer_order_++ % 20) +
                  R"(,"method":"roots/list"})"
            : R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" +
                  std::to_string(answer_order_++) + "\"}}";
    browser_lines_[notice]++;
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
      if (id == nullptr || message->Member("method") != nullptr) continue;
      if (id->IsString(kReplayId)) {
        if (message->Member("result") != nullptr) {
          channel.replay_answer_read_at = now_;
        }
        continue;
      }
      if (const std::optional<std::string> key = IdKey(*id)) {
        auto found = requests_.find(*key);
        if (found != requests_.end()) found->second.browser_answer_read = line;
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
    late_wait_ = false;
  }
  for (const std::string& line : actions.stderr_lines) {
    if (line == kVersionChangedLine) version_changed_ = true;
    if (line == kBackLine && channel_ && channel_->replay_seen &&
        !channel_->replay_answer_read_at) {
      Fault("\"back\" said before the replay was answered");
    }
  }
  if (actions.close_channel) {
    if (!channel_) {
      Fault("the machine closed a channel it did not have");
    } else {
      ChannelGone();
    }
  }
  // The driver returns at once: what else the actions say no longer matters.
  if (actions.exit_status) {
    ended_ = true;
    CheckEnd(*actions.exit_status);
    return;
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
  if (read_client_) {
    unread_since_.reset();
  } else if (!unread_since_) {
    unread_since_ = now_;
  }
}

void World::ChannelGone() {
  Channel& channel = *channel_;
  // A session that had gone on (its replay answered, or nothing replayed) for the longest
  // back-off restarts it; a channel that dies right after its hello or replay does not.
  const std::optional<int64_t> went_on =
      channel.replay_seen ? channel.replay_answer_read_at : std::optional(channel.opened_at);
  const bool reset = went_on && now_ - *went_on >= int64_t{kMaxRetryMs} * kMs;
  if (reset) attempt_starts_.clear();
  channel_.reset();
  // Closed, or (a replay unanswered or refused) not the session it was.
  reason_codes_ = {std::string(kInFlightCode)};
  if (channel.replay_seen && !channel.replay_answer_read_at) {
    reason_codes_.insert(std::string(RowOf(Failure::kInitializeUnanswered).code));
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
  if (channel_) ChannelGone();
  Channel channel;
  channel.number = ++channels_opened_;
  channel.opened_at = at;
  channel.client_cursor = lines_complete_;
  channel.expect_replay = stateful_ && session_opened_;
  channel.allow_replay = stateful_ && initialize_delivered_;
  if (initialize_line_ && channel.allow_replay) {
    const ClientLine& line = lines_[*initialize_line_];
    const Request& request = requests_[line.request_keys[0]];
    const size_t id_at = line.bytes.find("\"id\":" + request.raw_id);
    const size_t begin = id_at + 5;
    std::string replay = line.bytes.substr(0, begin) + "\"" + std::string(kReplayId) + "\"" +
                         line.bytes.substr(begin + request.raw_id.size());
    channel.replay_line = replay;
  }
  channel.never_answers_replay = choices_.OneIn(profile_.silent_replay_in);
  channel.refuses_replay = choices_.OneIn(profile_.silent_replay_in * 3);
  channel.next_notice_at = at + static_cast<int64_t>(choices_.Between(1, 2000)) * kMs *
                                    static_cast<int64_t>(profile_.notice_in);
  channel_ = std::move(channel);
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
    if (failure == Failure::kHelloNoReply || failure == Failure::kConnectFailed) {
      if (choices_.OneIn(3)) duration = 15 * kSecond;
    }
    now_ += duration;
    outcome = Failed(failure, failure == Failure::kHelloRefused ? "busy" : "");
    described = "failed: " + outcome.failure_code + " " + outcome.failure_message;
    reason_codes_ = {outcome.failure_code};
    if (late_wait_) late_failure_status_ = outcome.exit_status;
  }
  attempts_time_ += now_ - start;
  if (unread_since_) *unread_since_ += now_ - start;
  machine_->OnAttempt(now_, std::move(outcome));
  Feed("attempt " + described);
}

// ---------------------------------------------------------------------------------------------
// Moves.

// The client writes into its pipe at its own pace, whether the machine reads or not.
void World::ClientWrites() {
  if (written_ == stream_.size()) AddLine();
  const uint64_t line_end = [&] {
    const size_t feed = stream_.find('\n', written_);
    return feed == std::string::npos ? stream_.size() : feed + 1;
  }();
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
      length = choices_.Between(1, stream_.size() - written_);
      break;
    default:
      break;
  }
  written_ += length;
  if (written_ == line_end && messages_left_ > 0) --messages_left_;
  if (keep_trace_) {
    Trace("the client writes " +
          Shortened(std::string_view(stream_).substr(written_ - length, length)));
  }
}

// The machine reads what the pipe holds, all of it or a part.
void World::MachineReadsClient() {
  const uint64_t available = written_ - delivered_;
  const uint64_t length = choices_.OneIn(3) ? choices_.Between(1, available) : available;
  const std::string bytes = stream_.substr(delivered_, length);
  delivered_ += length;
  DeliveredUpTo(delivered_);
  machine_->OnClientBytes(now_, bytes);
  Feed(keep_trace_ ? "client bytes " + Shortened(bytes) : std::string());
}

// The client closes its end; the machine hears of it as the end of input once it has read
// the pipe empty, or as a hang-up while it is not reading.
void World::ClientEnds() {
  input_ended_ = true;
  stream_.resize(written_);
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
  last_browser_bytes_at_ = now_;
  MachineReadBrowser(channel.read_pos);
  machine_->OnBrowserBytes(now_, bytes);
  Feed(keep_trace_ ? "browser sends " + Shortened(bytes) : std::string());
}

void World::BrowserDies(bool cut) {
  Channel& channel = *channel_;
  if (!channel.alive) return;
  BrowserWritesDue();
  if (cut && !channel.pending.empty()) {
    // A reply cut at any byte.
    const std::string& line = channel.pending.begin()->second.line;
    const std::string cut = line.substr(0, choices_.Below(line.size()));
    channel.to_shim += cut;
    cut_lines_.push_back(cut);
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
    written_ = stream_.size();
  }
  if (wind_down_ && !input_ended_ && delivered_ == written_ && AllAnswered()) {
    Trace("the client has every answer");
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
  // Weights of the moves. What poll would report at once leaves no time to pass.
  const uint64_t w_read = readable ? 8 : 0;
  const uint64_t w_end_told = end_due ? 8 : 0;
  const uint64_t w_browser = browser_can ? 8 : 0;
  const uint64_t w_write = client_can_write ? 6 : 0;
  const uint64_t w_close = client_can_write && choices_.OneIn(profile_.early_end_in) ? 1 : 0;
  const uint64_t w_die = can_die ? profile_.death_weight : 0;
  const uint64_t w_time = readable || end_due || browser_can ? 0 : 4;
  uint64_t pick =
      choices_.Below(w_read + w_end_told + w_browser + w_write + w_close + w_die + w_time);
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
  const int64_t unread_bound =
      late_wait_ ? int64_t{kLateBrowserWaitMs} * kMs + kUnreadBound : kUnreadBound;
  const bool client_waits = delivered_ < written_;
  if (unread_since_ && client_waits && now_ - *unread_since_ > unread_bound) {
    Fault("the client has not been read for " + std::to_string(now_ - *unread_since_) + "us");
    return;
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
  if (profile_.flood) messages_left_ = 60;
  Trace(std::string("a ") + (stateful_ ? "stateful" : "stateless") + " client, " +
        std::to_string(messages_left_) + " messages");
  StartUpOutcome first;
  if (choices_.OneIn(3)) {
    process_.up = false;
    process_.up_at = static_cast<int64_t>(choices_.Below(12000)) * kMs;
    constexpr std::array<Failure, 5> kAbsence = {
        Failure::kNoControlRecord, Failure::kBrowserNotRunning, Failure::kChannelMissing,
        Failure::kTokenMissing, Failure::kConnectFailed};
    first = Failed(kAbsence[choices_.Below(kAbsence.size())], "");
    first_failure_ = first;
    reason_codes_ = {first.failure_code};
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
