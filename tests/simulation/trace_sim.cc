// The trace recorder (trace/trace_recorder.h) walked through many seeded simulated sessions:
//   halvoren_trace_sim [--seeds=N] [--first=S]  seeds S to S+N-1; fails at a broken invariant
//   halvoren_trace_sim --seed=N [--verbose]     one seed, with every step when verbose
//
// The world: a client and a browser sending requests both ways (alone on their line or in
// batches, some on lines that turn out malformed), answers (results, errors, failed tool
// results), cancellations and progress, each line cut into pieces fed at random moments. With
// the shim answering (--halvoren-reconnect) the browser is lost and comes back, the shim answers
// the requests it had and those sent while it is away, and cancels the browser's own. Some
// browsers answer the client's ids past 2^53 as their nearest double; now and then the client
// sends a batch of more requests than spans may be open. Each connection has a token, hidden
// from the trace from then on, which peers now and then quote in ids, tool names and methods.
// Markers are planted wherever the trace must not look: arguments, results, error messages,
// resource URIs, other _meta members, the token.
//
// The model knows where each message of a line closes, so it knows which spans must have been
// written after every step and with what: after every step the recorder's lines, read back as
// OTLP, must be exactly the spans the model expects, in the same order; no marker byte may be in
// them; span ids are never repeated; no more spans are open than the cap allows.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/redact_secret.h"
#include "base/secret_shadow.h"
#include "json/json.h"
#include "support/session_simulation.h"
#include "trace/trace_recorder.h"

namespace {

using halvoren::JsonArray;
using halvoren::JsonObject;
using halvoren::JsonValue;
using halvoren::test_support::SeededChoices;

constexpr int64_t kAnchorUs = 1000000;
constexpr int64_t kAnchorUnixNs = 1700000000000000000;
constexpr std::string_view kMarkers[] = {"MKARGUMENT", "MKRESULT",    "MKERRORMESSAGE",
                                         "MKURI",      "MKMETAVALUE", "MKTOKENBYTES"};

enum class Side : uint8_t { kClient, kBrowser };

struct Request {
  Side side = Side::kClient;
  std::string answer_json;  // as its answers spell it
  // Past 2^53, as the nearest double: how a browser that holds ids as doubles answers it.
  std::string double_json;
  std::string id_text;
  std::string method;
  std::string target;
  std::string trace_id;
  std::string parent_id;
  std::string progress_json;
  std::string meta_version;
  // What an initialize asks for, when it is a version.
  std::string asked_version;
  enum class State : uint8_t {
    kUnborn,
    kProvisional,
    kOpen,
    kEnded,
    kForgotten,
    // Sent while as many spans were open as the cap allows.
    kUntraced
  } state = State::kUnborn;
  bool answer_pending = false;
  bool browser_answered = false;
  int64_t start_us = 0;
  // When it was begun, in order: the end closes the spans left in that order.
  uint64_t begun = 0;
  uint64_t size = 0;
  int64_t progress = 0;
  // The world's view: the receiver has it whole; its answer has been sent; it was cancelled.
  bool delivered = false;
  bool answered = false;
  bool cancelled = false;
  bool on_malformed_line = false;
  // A request of the browser's that was passed on to the client.
  bool passed = false;
  // A request of the client's whose answer the client has read whole.
  bool answer_read = false;
};

enum class Answer : uint8_t { kResult, kError, kToolError, kShimError, kShimToolError };

struct Message {
  size_t close = 0;  // offset just past its closing brace
  enum class Type : uint8_t { kRequest, kAnswer, kCancel, kProgress, kOther } type;
  size_t request = 0;
  Answer answer = Answer::kResult;
  std::string version;  // an initialize answer's protocolVersion
};

Message MakeMessage(Message::Type type, size_t request = 0, Answer answer = Answer::kResult,
                    std::string version = {}) {
  Message message{.close = 0, .type = type, .request = request, .answer = answer, .version = {}};
  message.version = std::move(version);
  return message;
}

struct Line {
  std::string text;
  std::vector<Message> messages;
  bool well_formed = true;
  // Where its JSON value ends: a line fed that far, or through the blank after it, lacks only
  // its line feed.
  size_t value_end = 0;
  size_t fed = 0;
  // A line of the browser's, passed on to the client once read whole.
  bool pass_on = false;
};

enum class Role : uint8_t { kFromClient, kToClient, kFromBrowser };

struct PendingAnswer {
  size_t request;
  Answer answer;
  uint64_t size;
};

struct ModelStream {
  std::deque<Line> lines;
  std::vector<size_t> line_requests;
  std::vector<PendingAnswer> line_answers;
  std::vector<size_t> line_browser_answers;
};

class World {
 public:
  World(uint64_t seed, bool verbose)
      : choices_(seed),
        verbose_(verbose),
        shim_answers_(choices_.OneIn(2)),
        recorder_(Settings(seed, shim_answers_)) {
    session_id_ = recorder_.session_id();
    browser_doubles_ = choices_.OneIn(3);
    flood_ = choices_.OneIn(400);
    // The browser was not there at first: the driver says so, or only says "back" later.
    if (shim_answers_ && choices_.OneIn(4)) {
      away_ = true;
      if (choices_.OneIn(2)) {
        recorder_.OnBrowserLost(now_us_);
        ModelLost();
      }
    } else {
      Connect();
    }
  }

  // Runs to the end; returns the first broken invariant, or nothing.
  std::string Run(uint64_t& steps) {
    const int max_steps = static_cast<int>(choices_.Between(20, 400));
    for (step_ = 1; step_ <= max_steps && fault_.empty(); ++step_) {
      Step();
      Check();
      ++steps;
    }
    if (!fault_.empty()) return fault_;
    End();
    Check();
    if (fault_.empty() && recorder_.open_spans() != 0) Fail("spans left open after the end");
    return fault_;
  }

 private:
  static halvoren::TraceSettings Settings(uint64_t seed, bool shim_answers) {
    halvoren::TraceSettings settings;
    settings.seed = seed;
    settings.anchor_us = kAnchorUs;
    settings.anchor_unix_ns = kAnchorUnixNs;
    settings.resource = halvoren::TraceResource{.version = "9.9.9", .pid = 4242};
    settings.shim_answers = shim_answers;
    return settings;
  }

  void Say(const std::string& text) {
    if (verbose_) std::printf("%8lld us  %s\n", static_cast<long long>(now_us_), text.c_str());
  }
  void Fail(const std::string& what) {
    if (fault_.empty()) {
      fault_ = "at " + std::to_string(now_us_) + "us, step " + std::to_string(step_) + ": " + what;
    }
  }

  // ------------------------------------------------------------------------------------------
  // The world's moves.

  void Step() {
    now_us_ += static_cast<int64_t>(choices_.Below(3000));
    switch (choices_.Below(10)) {
      case 0:
      case 1:
        ClientWrites();
        break;
      case 2:
        if (!away_) BrowserWrites();
        break;
      case 3:
        if (shim_answers_ && !away_ && choices_.OneIn(6)) {
          Lose();
        } else if (shim_answers_ && away_ && choices_.OneIn(3)) {
          Back();
        }
        break;
      default:
        FeedSome();
    }
  }

  std::string Marker(size_t which) {
    return std::string(kMarkers[which]) + std::to_string(choices_.Below(1000));
  }

  std::string NewId(Side side, Request& request) {
    const uint64_t number = ++next_id_[side == Side::kClient ? 0 : 1];
    const char letter = side == Side::kClient ? 'c' : 'b';
    switch (choices_.Below(3)) {
      case 0:
        if (side == Side::kClient && choices_.OneIn(3)) {
          // 10^20 + 100000 n + 1: past 2^53, where doubles are 16384 apart, so each id has a
          // nearest double of its own, and no id is a double's value: only the nearest-double
          // rule matches such an answer.
          const std::string low = std::to_string(100000 * number + 1);
          request.answer_json = "1" + std::string(20 - low.size(), '0') + low;
          char spelled[32];
          std::snprintf(spelled, sizeof spelled, "%.17g",
                        std::strtod(request.answer_json.c_str(), nullptr));
          request.double_json = spelled;
        } else {
          // The same numbers on both sides: each side's ids are its own.
          request.answer_json = std::to_string(number);
        }
        request.id_text = request.answer_json;
        return request.answer_json;
      case 1:
        request.id_text = std::string(1, letter) + "-" + std::to_string(number) + Quoted();
        request.answer_json = "\"" + request.id_text + "\"";
        return request.answer_json;
      default:
        // Spelled with an escape; its answer spells it plainly.
        request.id_text = std::string(1, letter) + "-" + std::to_string(number) + Quoted();
        request.answer_json = "\"" + request.id_text + "\"";
        return "\"\\u00" + std::string(letter == 'c' ? "63" : "62") + request.id_text.substr(1) +
               "\"";
    }
  }

  // Now and then one of the tokens hidden so far, which a peer may quote in an id or a name of
  // its choosing.
  std::string Quoted() {
    if (tokens_.empty() || !choices_.OneIn(8)) return {};
    return "-" + tokens_[choices_.Below(tokens_.size())];
  }

  // A connection: its token is hidden from the trace from now on.
  void Connect() {
    std::string token = std::string(kMarkers[5]) + Hex(16);
    halvoren::SecretShadow shadow;
    shadow.Add(token);
    recorder_.HideSecret(shadow);
    tokens_.push_back(std::move(token));
  }

  // `text` as the trace writes it: each token hidden so far replaced.
  std::string Hidden(std::string text) const {
    for (const std::string& token : tokens_) {
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
        text.replace(at, token.size(), halvoren::kRedactedSecret);
      }
    }
    return text;
  }

  std::string Hex(size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < digits; ++i) hex += kDigits[choices_.Below(16)];
    if (hex.find_first_not_of('0') == std::string::npos) hex.back() = '1';
    return hex;
  }

  // A request's text; its model is added to requests_.
  std::string NewRequest(Side side) {
    Request request;
    request.side = side;
    const std::string id = NewId(side, request);
    std::string params;
    std::string meta;
    if (side == Side::kClient) {
      switch (choices_.Below(6)) {
        case 0:
        case 1:
          request.method = "tools/call";
          request.target = "tool_" + std::to_string(choices_.Below(4)) + Quoted();
          params = "\"name\":\"" + request.target + "\",\"arguments\":{\"text\":\"" + Marker(0) +
                   "\",\"name\":\"" + Marker(0) + "\"}";
          break;
        case 2:
          request.method = "prompts/get";
          request.target = "prompt_" + std::to_string(choices_.Below(2));
          params =
              "\"name\":\"" + request.target + "\",\"arguments\":{\"x\":\"" + Marker(0) + "\"}";
          break;
        case 3:
          request.method = "resources/read";
          params = "\"uri\":\"file:///" + Marker(3) + "\"";
          break;
        case 4:
          request.method = "initialize";
          // A version names a day; a text of another shape is none, and may be anything.
          request.asked_version = choices_.OneIn(5) ? "" : "2025-06-18";
          params = "\"protocolVersion\":\"" +
                   (request.asked_version.empty() ? "draft-" + Marker(4) : request.asked_version) +
                   "\",\"clientInfo\":{\"name\":\"" + Marker(4) + "\"}";
          break;
        default:
          request.method = "tools/list";
      }
    } else {
      static constexpr std::string_view kBrowserMethods[] = {"sampling/createMessage", "roots/list",
                                                             "elicitation/create", "ping"};
      request.method = std::string(kBrowserMethods[choices_.Below(4)]) + Quoted();
      params = "\"messages\":[{\"text\":\"" + Marker(0) + "\"}]";
    }
    if (choices_.OneIn(3)) {
      // A trace context: valid, or spoiled in one of the ways a reader must refuse.
      const std::string trace_id = Hex(32);
      const std::string parent_id = Hex(16);
      switch (choices_.Below(4)) {
        case 0:
        case 1:
          request.trace_id = trace_id;
          request.parent_id = parent_id;
          meta += "\"traceparent\":\"00-" + trace_id + "-" + parent_id + "-01\"";
          break;
        case 2:
          meta += "\"traceparent\":\"00-" + std::string(32, '0') + "-" + parent_id + "-01\"";
          break;
        default:
          meta += "\"traceparent\":\"00-" + trace_id + "-" + parent_id + "-01-" + Marker(4) + "\"";
      }
    }
    if (choices_.OneIn(3)) {
      request.progress_json = choices_.OneIn(2)
                                  ? std::to_string(100000 + requests_.size())
                                  : "\"progress-" + std::to_string(requests_.size()) + "\"";
      if (!meta.empty()) meta += ',';
      meta += "\"progressToken\":" + request.progress_json;
    }
    if (choices_.OneIn(6)) {
      // A request of the stateless era names its version, or a text of another shape.
      request.meta_version = choices_.OneIn(4) ? "" : "2026-07-28";
      if (!meta.empty()) meta += ',';
      meta += "\"io.modelcontextprotocol/protocolVersion\":\"" +
              (request.meta_version.empty() ? "draft-" + Marker(4) : request.meta_version) + "\"";
    }
    if (choices_.OneIn(4)) {
      if (!meta.empty()) meta += ',';
      meta += "\"io.example/secret\":\"" + Marker(4) + "\",\"token\":\"" + Marker(5) + "\"";
    }
    if (!meta.empty()) {
      if (!params.empty()) params += ',';
      params += "\"_meta\":{" + meta + "}";
    }
    std::string text =
        "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + request.method + "\"";
    if (!params.empty()) text += ",\"params\":{" + params + "}";
    text += "}";
    requests_.push_back(std::move(request));
    return text;
  }

  // An answer under `id_json` (the request's answer_json unless told).
  std::string AnswerText(const Request& request, Answer answer, std::string& version,
                         const std::string& id_json = {}) {
    std::string text =
        "{\"jsonrpc\":\"2.0\",\"id\":" + (id_json.empty() ? request.answer_json : id_json);
    switch (answer) {
      case Answer::kResult:
        if (request.method == "initialize") {
          version = choices_.OneIn(2) ? "2025-06-18" : "2025-11-25";
          if (choices_.OneIn(5)) version.clear();
          text += ",\"result\":{\"protocolVersion\":\"" +
                  (version.empty() ? "draft-" + Marker(1) : version) +
                  "\",\"serverInfo\":{\"name\":\"" + Marker(1) + "\"}}}";
        } else {
          text += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + Marker(1) +
                  "\"}],\"isError\":false}}";
        }
        break;
      case Answer::kToolError:
        text += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + Marker(1) +
                "\"}],\"isError\":true}}";
        break;
      case Answer::kError:
        text += ",\"error\":{\"code\":-32602,\"message\":\"" + Marker(2) +
                "\",\"data\":{\"uri\":\"" + Marker(3) + "\"}}}";
        break;
      case Answer::kShimError:
        text += ",\"error\":{\"code\":-31000,\"message\":\"" + Marker(2) + "\"}}";
        break;
      case Answer::kShimToolError:
        text += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + Marker(2) +
                "\"}],\"isError\":true}}";
        break;
    }
    return text;
  }

  // Lines of several messages: "[" and "," go with the message after them, as the recorder
  // counts sizes.
  struct Builder {
    Line line;
    bool batch = false;
    void Add(const std::string& text, Message message) {
      if (batch) line.text += line.text.empty() ? "[" : ",";
      line.text += text;
      message.close = line.text.size();
      line.messages.push_back(message);
    }
    Line Finish(bool spoil) {
      if (batch) line.text += "]";
      line.value_end = line.text.size();
      if (spoil) {
        line.text += " x";
        line.well_formed = false;
      }
      line.text += "\n";
      return line;
    }
  };

  void ClientWrites() {
    if (ended_) return;
    if (flood_ && choices_.OneIn(4)) {
      Flood();
      return;
    }
    Builder builder;
    builder.batch = choices_.OneIn(5);
    const size_t count = builder.batch ? choices_.Between(1, 3) : 1;
    const bool spoil = choices_.OneIn(12);
    for (size_t i = 0; i < count; ++i) {
      std::vector<size_t> browser_open = OpenOf(Side::kBrowser, true);
      std::vector<size_t> client_open = Cancellable();
      const uint64_t kind = choices_.Below(6);
      if (kind == 0 && !browser_open.empty()) {
        Request& request = requests_[browser_open[choices_.Below(browser_open.size())]];
        request.answered = true;
        const Answer answer = choices_.OneIn(3) ? Answer::kError : Answer::kResult;
        std::string version;
        builder.Add(AnswerText(request, answer, version),
                    MakeMessage(Message::Type::kAnswer, Index(request), answer));
      } else if (kind == 1 && !client_open.empty()) {
        Request& request = requests_[client_open[choices_.Below(client_open.size())]];
        request.cancelled = true;
        builder.Add(
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{"
            "\"requestId\":" +
                request.answer_json + ",\"reason\":\"" + Marker(2) + "\"}}",
            MakeMessage(Message::Type::kCancel, Index(request)));
      } else if (kind == 2 && !browser_open.empty()) {
        ProgressFor(builder, browser_open);
      } else if (kind == 3) {
        builder.Add(
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{"
            "\"data\":\"" +
                Marker(1) + "\"}}",
            MakeMessage(Message::Type::kOther));
      } else {
        const std::string text = NewRequest(Side::kClient);
        requests_.back().on_malformed_line = spoil;
        builder.Add(text, MakeMessage(Message::Type::kRequest, requests_.size() - 1));
      }
    }
    Line line = builder.Finish(spoil);
    Say("client queues " + line.text.substr(0, line.text.size() - 1));
    from_client_.lines.push_back(std::move(line));
  }

  // More requests at once than spans may be open: those beyond the cap are not traced.
  void Flood() {
    flood_ = false;
    Builder builder;
    builder.batch = true;
    for (size_t i = 0; i < halvoren::kMaxOpenSpans + 16; ++i) {
      const std::string text = NewRequest(Side::kClient);
      builder.Add(text, MakeMessage(Message::Type::kRequest, requests_.size() - 1));
    }
    Say("client queues a batch of " + std::to_string(builder.line.messages.size()) + " requests");
    from_client_.lines.push_back(builder.Finish(false));
  }

  void ProgressFor(Builder& builder, const std::vector<size_t>& open) {
    std::vector<size_t> with_token;
    for (const size_t index : open) {
      if (!requests_[index].progress_json.empty()) with_token.push_back(index);
    }
    if (with_token.empty()) return;
    const size_t index = with_token[choices_.Below(with_token.size())];
    builder.Add(
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{"
        "\"progressToken\":" +
            requests_[index].progress_json + ",\"progress\":1,\"message\":\"" + Marker(1) + "\"}}",
        MakeMessage(Message::Type::kProgress, index));
  }

  void BrowserWrites() {
    Builder builder;
    builder.batch = choices_.OneIn(5);
    const size_t count = builder.batch ? choices_.Between(1, 3) : 1;
    const bool spoil = choices_.OneIn(12);
    for (size_t i = 0; i < count; ++i) {
      // The requests the browser has and has not answered.
      std::vector<size_t> waiting;
      for (const size_t index : OpenOf(Side::kClient, true)) {
        if (!requests_[index].answered) waiting.push_back(index);
      }
      std::vector<size_t> own_open = OpenOf(Side::kBrowser, false);
      const uint64_t kind = choices_.Below(6);
      if (kind <= 1 && !waiting.empty()) {
        Request& request = requests_[waiting[choices_.Below(waiting.size())]];
        request.answered = true;
        Answer answer = Answer::kResult;
        if (choices_.OneIn(4)) answer = Answer::kError;
        if (request.method == "tools/call" && choices_.OneIn(3)) answer = Answer::kToolError;
        std::string version;
        const std::string text =
            AnswerText(request, answer, version, browser_doubles_ ? request.double_json : "");
        builder.Add(text, MakeMessage(Message::Type::kAnswer, Index(request), answer, version));
      } else if (kind == 2 && !waiting.empty()) {
        ProgressFor(builder, waiting);
      } else if (kind == 3 && !own_open.empty()) {
        Request& request = requests_[own_open[choices_.Below(own_open.size())]];
        request.cancelled = true;
        builder.Add(
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{"
            "\"requestId\":" +
                request.answer_json + ",\"reason\":\"" + Marker(2) + "\"}}",
            MakeMessage(Message::Type::kCancel, Index(request)));
      } else {
        const std::string text = NewRequest(Side::kBrowser);
        requests_.back().on_malformed_line = spoil;
        builder.Add(text, MakeMessage(Message::Type::kRequest, requests_.size() - 1));
      }
    }
    Line line = builder.Finish(spoil);
    Say("browser queues " + line.text.substr(0, line.text.size() - 1));
    if (shim_answers_) {
      line.pass_on = true;
      from_browser_.lines.push_back(std::move(line));
    } else {
      for (const Message& message : line.messages) {
        if (message.type == Message::Type::kRequest) requests_[message.request].passed = true;
      }
      to_client_.lines.push_back(std::move(line));
    }
  }

  size_t Index(const Request& request) const {
    return static_cast<size_t>(&request - &requests_[0]);
  }

  // The world's open requests of a side: sent whole, not answered or cancelled; only those the
  // receiver has when `delivered`.
  std::vector<size_t> OpenOf(Side side, bool delivered) const {
    std::vector<size_t> open;
    for (size_t i = 0; i < requests_.size(); ++i) {
      const Request& request = requests_[i];
      if (request.side != side || request.answered || request.cancelled ||
          request.on_malformed_line || request.state == Request::State::kUnborn) {
        continue;
      }
      if (delivered && !request.delivered) continue;
      open.push_back(i);
    }
    return open;
  }

  // The client's requests it may still cancel: sent, not cancelled, no answer read whole. One
  // answered may be cancelled all the same: its answer may cross the cancellation.
  std::vector<size_t> Cancellable() const {
    std::vector<size_t> open;
    for (size_t i = 0; i < requests_.size(); ++i) {
      const Request& request = requests_[i];
      if (request.side != Side::kClient || request.answer_read || request.cancelled ||
          request.on_malformed_line || request.state == Request::State::kUnborn) {
        continue;
      }
      open.push_back(i);
    }
    return open;
  }

  // The shim's own lines to the client.
  void ShimAnswers(size_t index) {
    Request& request = requests_[index];
    request.answered = true;
    const Answer answer =
        request.method == "tools/call" ? Answer::kShimToolError : Answer::kShimError;
    Builder builder;
    std::string version;
    builder.Add(AnswerText(request, answer, version),
                MakeMessage(Message::Type::kAnswer, index, answer));
    to_client_.lines.push_back(builder.Finish(false));
  }

  void Lose() {
    Say("the browser is lost");
    recorder_.OnBrowserLost(now_us_);
    ModelLost();
    away_ = true;
    // What the channel had not given is gone with it: its answers never came, its requests and
    // cancellations were never made.
    for (const Line& line : from_browser_.lines) {
      for (const Message& message : line.messages) {
        if (message.type == Message::Type::kAnswer) requests_[message.request].answered = false;
        if (message.type == Message::Type::kCancel) requests_[message.request].cancelled = false;
        if (message.type == Message::Type::kRequest) requests_[message.request].cancelled = true;
      }
    }
    from_browser_.lines.clear();
    for (const size_t index : OpenOf(Side::kClient, true)) {
      if (!requests_[index].answered) ShimAnswers(index);
    }
    for (size_t index = 0; index < requests_.size(); ++index) {
      Request& request = requests_[index];
      if (request.side != Side::kBrowser || !request.passed || request.answered ||
          request.cancelled || request.on_malformed_line) {
        continue;
      }
      request.cancelled = true;
      Builder builder;
      builder.Add(
          "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{"
          "\"reason\":\"" +
              Marker(2) + "\",\"requestId\":" + request.answer_json + "}}",
          MakeMessage(Message::Type::kCancel, index));
      to_client_.lines.push_back(builder.Finish(false));
    }
  }

  void Back() {
    Say("the browser is back");
    recorder_.OnChannelOpened(now_us_);
    // The new channel's stream begins afresh.
    from_browser_ = ModelStream();
    Connect();
    recorder_.OnBrowserBack(now_us_);
    ModelBack();
    away_ = false;
  }

  void FeedSome() {
    std::vector<std::pair<ModelStream*, Role>> ready;
    if (!from_client_.lines.empty()) ready.push_back({&from_client_, Role::kFromClient});
    if (!to_client_.lines.empty()) ready.push_back({&to_client_, Role::kToClient});
    if (!from_browser_.lines.empty()) ready.push_back({&from_browser_, Role::kFromBrowser});
    if (ready.empty()) return;
    const auto [stream, role] = ready[choices_.Below(ready.size())];
    Line& front = stream->lines.front();
    const size_t left = front.text.size() - front.fed;
    size_t take = choices_.OneIn(3) ? left : choices_.Between(1, left);
    // Sometimes past the line, into the next ones.
    std::string bytes = front.text.substr(front.fed, take);
    for (size_t i = 1; take == left && i < stream->lines.size() && choices_.OneIn(3); ++i) {
      bytes += stream->lines[i].text.substr(stream->lines[i].fed);
    }
    Say(std::string(role == Role::kFromClient ? "from client"
                    : role == Role::kToClient ? "to client"
                                              : "from browser") +
        " feeds " + std::to_string(bytes.size()) + " bytes");
    switch (role) {
      case Role::kFromClient:
        recorder_.OnFromClient(now_us_, bytes);
        break;
      case Role::kToClient:
        recorder_.OnToClient(now_us_, bytes);
        break;
      case Role::kFromBrowser:
        recorder_.OnFromBrowser(now_us_, bytes);
        break;
    }
    ModelFeed(*stream, role, bytes.size());
  }

  void End() {
    Say("the run ends");
    ended_ = true;
    recorder_.OnEnd(now_us_);
    ModelEnd();
  }

  // ------------------------------------------------------------------------------------------
  // The model of what the recorder writes.

  ModelStream& ModelOf(Role role) {
    return role == Role::kFromClient ? from_client_
           : role == Role::kToClient ? to_client_
                                     : from_browser_;
  }

  bool IsOpen(const Request& request) const {
    return request.state == Request::State::kProvisional || request.state == Request::State::kOpen;
  }

  size_t OpenSpans() const {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return IsOpen(r); }));
  }

  void ModelFeed(ModelStream& stream, Role role, size_t bytes) {
    while (bytes > 0) {
      Line& line = stream.lines.front();
      const size_t from = line.fed;
      const size_t to = std::min(line.text.size(), from + bytes);
      bytes -= to - from;
      line.fed = to;
      size_t previous_close = 0;
      for (const Message& message : line.messages) {
        if (message.close > from && message.close <= to) {
          ModelMessage(role, message, message.close - previous_close);
        }
        previous_close = message.close;
      }
      if (to == line.text.size()) {
        ModelLineEnd(role, line.well_formed);
        Arrived(line, role);
        stream.lines.pop_front();
      }
    }
  }

  // The world's side of a line read whole.
  void Arrived(const Line& line, Role role) {
    for (const Message& message : line.messages) {
      if (message.type == Message::Type::kRequest && line.well_formed) {
        Request& request = requests_[message.request];
        request.delivered = role != Role::kFromBrowser;
        // Sent while away, or on no channel at all: the shim answers it.
        if (role == Role::kFromClient && away_ && !request.answered && !request.cancelled) {
          ShimAnswers(message.request);
        }
      }
      if (message.type == Message::Type::kAnswer && line.well_formed && role == Role::kToClient) {
        requests_[message.request].answer_read = true;
      }
    }
    if (line.pass_on) {
      for (const Message& message : line.messages) {
        if (message.type == Message::Type::kRequest) requests_[message.request].passed = true;
      }
      Line passed = line;
      passed.fed = 0;
      passed.pass_on = false;
      to_client_.lines.push_back(std::move(passed));
    }
  }

  void ModelMessage(Role role, const Message& message, uint64_t size) {
    ModelStream& stream = ModelOf(role);
    Request* request =
        message.type == Message::Type::kOther ? nullptr : &requests_[message.request];
    if (role == Role::kFromBrowser) {
      if (message.type == Message::Type::kAnswer && IsOpen(*request) && !request->answer_pending) {
        stream.line_browser_answers.push_back(message.request);
      }
      return;
    }
    switch (message.type) {
      case Message::Type::kRequest:
        if (OpenSpans() >= halvoren::kMaxOpenSpans) {
          request->state = Request::State::kUntraced;
          break;
        }
        request->state = Request::State::kProvisional;
        request->start_us = now_us_;
        request->begun = ++begin_clock_;
        request->size = size;
        if (!request->asked_version.empty()) protocol_version_ = request->asked_version;
        stream.line_requests.push_back(message.request);
        break;
      case Message::Type::kAnswer:
        if (!IsOpen(*request) || request->answer_pending) break;
        request->answer_pending = true;
        if (request->method == "initialize" && !message.version.empty()) {
          protocol_version_ = message.version;
        }
        stream.line_answers.push_back(
            PendingAnswer{.request = message.request, .answer = message.answer, .size = size});
        break;
      case Message::Type::kCancel:
        if (IsOpen(*request) && !request->answer_pending)
          EndSpan(*request, "cancelled", "", {}, false);
        break;
      case Message::Type::kProgress:
        if (IsOpen(*request)) ++request->progress;
        break;
      case Message::Type::kOther:
        break;
    }
  }

  void ModelLineEnd(Role role, bool well_formed) {
    ModelStream& stream = ModelOf(role);
    for (const size_t index : stream.line_requests) {
      Request& request = requests_[index];
      if (!IsOpen(request)) continue;
      request.state = well_formed ? Request::State::kOpen : Request::State::kForgotten;
    }
    stream.line_requests.clear();
    for (const PendingAnswer& pending : stream.line_answers) {
      Request& request = requests_[pending.request];
      if (!IsOpen(request)) continue;
      request.answer_pending = false;
      if (!well_formed) continue;
      std::string error_type;
      std::string status_code;
      switch (pending.answer) {
        case Answer::kResult:
          break;
        case Answer::kToolError:
        case Answer::kShimToolError:
          error_type = "tool_error";
          break;
        case Answer::kError:
          error_type = status_code = "-32602";
          break;
        case Answer::kShimError:
          error_type = status_code = "-31000";
          break;
      }
      const bool by_shim =
          shim_answers_ && request.side == Side::kClient && !request.browser_answered;
      EndSpan(request, error_type, status_code, pending.size, by_shim);
    }
    stream.line_answers.clear();
    if (well_formed) {
      for (const size_t index : stream.line_browser_answers) {
        if (IsOpen(requests_[index])) requests_[index].browser_answered = true;
      }
    }
    stream.line_browser_answers.clear();
  }

  void ModelLost() {
    if (away_since_us_) return;
    away_since_us_ = now_us_;
    shim_answers_while_away_ = 0;
  }

  void ModelBack() {
    if (!away_since_us_) away_since_us_ = kAnchorUs;
    EndAway();
  }

  void ModelEnd() {
    for (const Role role : {Role::kFromClient, Role::kToClient}) {
      ModelStream& stream = ModelOf(role);
      if (!stream.lines.empty()) {
        const Line& line = stream.lines.front();
        const bool value_complete =
            line.fed == line.value_end || (!line.well_formed && line.fed == line.value_end + 1);
        if (!line.messages.empty() && value_complete) ModelLineEnd(role, true);
      }
    }
    // Requests in the order they were begun: the recorder's serial order.
    std::vector<size_t> order;
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (IsOpen(requests_[i])) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return requests_[a].begun < requests_[b].begun; });
    for (const size_t index : order) {
      Request& request = requests_[index];
      if (request.state == Request::State::kOpen) {
        EndSpan(request, "unanswered", "", {}, false);
      } else {
        request.state = Request::State::kForgotten;
      }
    }
    if (away_since_us_) EndAway();
  }

  void EndSpan(Request& request, const std::string& error_type, const std::string& status_code,
               std::optional<uint64_t> response_size, bool by_shim) {
    const std::string method = Hidden(request.method);
    const std::string target = Hidden(request.target);
    std::string name = method;
    if (!target.empty()) name += " " + target;
    std::string expected = std::string(request.side == Side::kClient ? "2" : "3") + "|" + name;
    expected += "|mcp.method.name=" + method;
    expected += "|jsonrpc.request.id=" + Hidden(request.id_text);
    if (request.method == "tools/call") expected += "|gen_ai.tool.name=" + target;
    if (request.method == "prompts/get") expected += "|gen_ai.prompt.name=" + target;
    if (request.method == "tools/call") expected += "|gen_ai.operation.name=execute_tool";
    const std::string& version =
        request.meta_version.empty() ? protocol_version_ : request.meta_version;
    if (!version.empty()) expected += "|mcp.protocol.version=" + version;
    expected += "|mcp.session.id=" + session_id_;
    expected += "|network.transport=pipe";
    if (!error_type.empty()) expected += "|error.type=" + error_type;
    if (!status_code.empty()) expected += "|rpc.response.status_code=" + status_code;
    expected += "|halvoren.request.size=" + std::to_string(request.size);
    if (response_size) expected += "|halvoren.response.size=" + std::to_string(*response_size);
    if (request.progress > 0) {
      expected += "|halvoren.progress.count=" + std::to_string(request.progress);
    }
    if (by_shim) {
      expected += "|halvoren.answered_by_shim=true";
      if (away_since_us_) ++shim_answers_while_away_;
    }
    expected += "|status=" + std::string(error_type.empty() ? "0" : "2");
    expected += "|" + std::to_string(kAnchorUnixNs + (request.start_us - kAnchorUs) * 1000);
    expected += "|" + std::to_string(kAnchorUnixNs + (now_us_ - kAnchorUs) * 1000);
    if (!request.trace_id.empty()) expected += "|" + request.trace_id + "/" + request.parent_id;
    request.state = Request::State::kEnded;
    expected_.push_back(expected);
  }

  void EndAway() {
    std::string expected = "1|halvoren.browser_away|mcp.session.id=" + session_id_ +
                           "|halvoren.shim_answers=" + std::to_string(shim_answers_while_away_) +
                           "|status=0";
    expected += "|" + std::to_string(kAnchorUnixNs + (*away_since_us_ - kAnchorUs) * 1000);
    expected += "|" + std::to_string(kAnchorUnixNs + (now_us_ - kAnchorUs) * 1000);
    away_since_us_.reset();
    shim_answers_while_away_ = 0;
    expected_.push_back(expected);
  }

  // ------------------------------------------------------------------------------------------
  // The invariants.

  // The span of a line, in the model's form; the fault when the line is no OTLP of one span.
  std::optional<std::string> Read(const std::string& line) {
    if (line.empty() || line.back() != '\n') return std::nullopt;
    const std::optional<JsonValue> value = halvoren::ParseJson(line.substr(0, line.size() - 1));
    const JsonObject* root = value ? halvoren::AsObject(*value) : nullptr;
    const JsonArray* resources = root ? halvoren::ArrayAtPath(*root, "resourceSpans") : nullptr;
    if (resources == nullptr || resources->size() != 1) return std::nullopt;
    const JsonObject* resource = halvoren::AsObject((*resources)[0]);
    const JsonArray* scopes = resource ? halvoren::ArrayAtPath(*resource, "scopeSpans") : nullptr;
    if (scopes == nullptr || scopes->size() != 1) return std::nullopt;
    const JsonObject* scope = halvoren::AsObject((*scopes)[0]);
    const JsonArray* spans = scope ? halvoren::ArrayAtPath(*scope, "spans") : nullptr;
    if (spans == nullptr || spans->size() != 1) return std::nullopt;
    const JsonObject* span = halvoren::AsObject((*spans)[0]);
    if (span == nullptr) return std::nullopt;
    const std::string* trace_id = halvoren::StringMemberOf(*span, "traceId");
    const std::string* span_id = halvoren::StringMemberOf(*span, "spanId");
    const std::string* parent_id = halvoren::StringMemberOf(*span, "parentSpanId");
    const std::string* name = halvoren::StringMemberOf(*span, "name");
    const std::string* start = halvoren::StringMemberOf(*span, "startTimeUnixNano");
    const std::string* end = halvoren::StringMemberOf(*span, "endTimeUnixNano");
    const std::optional<int32_t> kind = halvoren::IntMemberOf(*span, "kind");
    const JsonValue* status = halvoren::ValueAtPath(*span, "status.code");
    const JsonArray* attributes = halvoren::ArrayAtPath(*span, "attributes");
    if (!trace_id || trace_id->size() != 32 || !span_id || span_id->size() != 16 || !name ||
        !start || !end || !kind || !status || !attributes) {
      return std::nullopt;
    }
    if (!span_ids_.insert(*span_id).second) {
      Fail("span id " + *span_id + " written twice");
    }
    std::string read = std::to_string(*kind) + "|" + *name;
    for (const JsonValue& attribute : *attributes) {
      const JsonObject* object = halvoren::AsObject(attribute);
      const std::string* key = object ? halvoren::StringMemberOf(*object, "key") : nullptr;
      const JsonObject* typed = object ? halvoren::ObjectMemberOf(*object, "value") : nullptr;
      if (!key || !typed || typed->size() != 1) return std::nullopt;
      const auto& [type, content] = *typed->begin();
      std::string text;
      if (const std::string* string = std::get_if<std::string>(&content.storage)) {
        if (type != "stringValue" && type != "intValue") return std::nullopt;
        text = *string;
      } else if (const bool* flag = std::get_if<bool>(&content.storage)) {
        if (type != "boolValue") return std::nullopt;
        text = *flag ? "true" : "false";
      } else {
        return std::nullopt;
      }
      read += "|" + *key + "=" + text;
    }
    read += "|status=" + std::to_string(std::get<int32_t>(status->storage));
    read += "|" + *start + "|" + *end;
    if (parent_id) read += "|" + *trace_id + "/" + *parent_id;
    return read;
  }

  // The first span where the lines written part from the model's, in one line.
  std::string Difference() const {
    size_t at = checked_;
    while (at < written_.size() && at < expected_.size() && written_[at] == expected_[at]) ++at;
    if (at == expected_.size()) return "a span the model does not expect: " + written_[at];
    if (at == written_.size()) return "a span the model expects not written: " + expected_[at];
    const std::string& written = written_[at];
    const std::string& expected = expected_[at];
    // The first field that differs, "|"-separated: where one line ends, the other's next one.
    size_t same = 0;
    while (same < written.size() && same < expected.size() && written[same] == expected[same]) {
      ++same;
    }
    const std::string& longer = written.size() > expected.size() ? written : expected;
    const bool prefix = same == std::min(written.size(), expected.size());
    const size_t field =
        prefix && longer[same] == '|' ? same + 1 : longer.rfind('|', same == 0 ? 0 : same - 1) + 1;
    const auto FieldAt = [](const std::string& line, size_t from) -> std::string {
      if (from > line.size()) return "nothing";
      return "\"" + line.substr(from, line.find('|', from) - from) + "\"";
    };
    return "span " + std::to_string(at + 1) + " (" + FieldAt(expected, expected.find('|') + 1) +
           ") written with " + FieldAt(written, field) + " where the model has " +
           FieldAt(expected, field);
  }

  void Check() {
    for (const std::string& line : recorder_.TakeLines()) {
      for (const std::string_view marker : kMarkers) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
          const size_t from = at < 40 ? 0 : at - 40;
          Fail("a marker in the trace: ..." + line.substr(from, 100) + "...");
        }
      }
      const std::optional<std::string> read = Read(line);
      if (!read) {
        Fail("a line that is no OTLP span: " + line);
        return;
      }
      Say("span " + *read);
      written_.push_back(*read);
    }
    // Both lists only grow, and were equal after the step before.
    if (written_.size() != expected_.size() ||
        !std::equal(written_.begin() + static_cast<ptrdiff_t>(checked_), written_.end(),
                    expected_.begin() + static_cast<ptrdiff_t>(checked_))) {
      std::string what = Difference() + "\n";
      for (const std::string& line : written_) what += "  written  " + line + "\n";
      for (const std::string& line : expected_) what += "  expected " + line + "\n";
      Fail(what);
    }
    checked_ = written_.size();
    if (verbose_) {
      std::string open;
      for (const Request& request : requests_) {
        if (IsOpen(request)) open += " " + request.id_text;
      }
      Say("open:" + open + " (the recorder has " + std::to_string(recorder_.open_spans()) + ")");
    }
    if (recorder_.open_spans() > halvoren::kMaxOpenSpans) Fail("more spans open than the cap");
    if (recorder_.open_spans() != OpenSpans()) {
      Fail("open spans " + std::to_string(recorder_.open_spans()) + ", the model has " +
           std::to_string(OpenSpans()));
    }
  }

  SeededChoices choices_;
  bool verbose_;
  bool shim_answers_;
  halvoren::TraceRecorder recorder_;
  // The browser answers ids past 2^53 as their nearest double.
  bool browser_doubles_ = false;
  // The client sends a batch of more requests than spans may be open, once.
  bool flood_ = false;
  std::vector<std::string> tokens_;
  std::string session_id_;
  int64_t now_us_ = kAnchorUs;
  bool away_ = false;
  bool ended_ = false;
  uint64_t next_id_[2] = {0, 0};
  std::vector<Request> requests_;
  uint64_t begin_clock_ = 0;
  ModelStream from_client_;
  ModelStream to_client_;
  ModelStream from_browser_;
  std::string protocol_version_;
  std::optional<int64_t> away_since_us_;
  int64_t shim_answers_while_away_ = 0;
  std::vector<std::string> expected_;
  std::vector<std::string> written_;
  // How many of them were found equal.
  size_t checked_ = 0;
  int step_ = 0;
  std::set<std::string> span_ids_;
  std::string fault_;
};

bool NumberAfter(std::string_view arg, std::string_view name, uint64_t& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seeds = 2000;
  uint64_t first = 1;
  uint64_t one = 0;
  bool single = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--verbose") {
      verbose = true;
    } else if (NumberAfter(arg, "--seed=", one)) {
      single = true;
    } else if (!NumberAfter(arg, "--seeds=", seeds) && !NumberAfter(arg, "--first=", first)) {
      std::fprintf(stderr, "usage: %s [--seeds=N] [--first=S] | --seed=N [--verbose]\n", argv[0]);
      return 2;
    }
  }
  if (single) {
    uint64_t steps = 0;
    World world(one, verbose);
    const std::string fault = world.Run(steps);
    std::printf("seed %llu: %llu steps: %s\n", static_cast<unsigned long long>(one),
                static_cast<unsigned long long>(steps),
                fault.empty() ? "every invariant held" : fault.c_str());
    return fault.empty() ? 0 : 1;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t steps = 0;
  for (uint64_t seed = first; seed < first + seeds; ++seed) {
    World world(seed, false);
    const std::string fault = world.Run(steps);
    if (!fault.empty()) {
      std::printf("seed %llu broke an invariant %s\nreplay: %s --seed=%llu --verbose\n",
                  static_cast<unsigned long long>(seed), fault.c_str(), argv[0],
                  static_cast<unsigned long long>(seed));
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu seeds (%llu to %llu), %llu steps, in %.1f s: every invariant held\n",
              static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + seeds - 1),
              static_cast<unsigned long long>(steps), seconds);
  return 0;
}
