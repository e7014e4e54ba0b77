#include "session/session.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/eintr.h"
#include "base/read_some.h"
#include "base/write_all.h"
#include "channel/line_reader.h"
#include "json/json.h"
#include "relay/relay.h"
#include "report/failure_report.h"
#include "rpc/error_answers.h"
#include "rpc/message_scanner.h"

namespace halvoren {
namespace {

constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
constexpr std::string_view kInitializedLine =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
constexpr std::string_view kToolsChangedLine =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
    "\n";

// Sleeps `ms` milliseconds without reading anything.
void Pause(int ms) {
  if (ms > 0) ::poll(nullptr, 0, ms);
}

// A line of one direction, kept while it is no longer than kMaxKeptLineBytes.
class LineCopy {
 public:
  void Add(std::string_view bytes) {
    if (overflow_ || text_.size() + bytes.size() > kMaxKeptLineBytes + 1) {
      overflow_ = true;
      return;
    }
    text_ += bytes;
  }
  // The whole line without its line feed, or nothing when it was too long; good until the next
  // Add or Clear, which keep the room for the next line.
  std::optional<std::string_view> Line() const {
    if (overflow_) return std::nullopt;
    std::string_view line = text_;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
  }
  void Clear() {
    text_.clear();
    overflow_ = false;
  }

 private:
  std::string text_;
  bool overflow_ = false;
};

char transfer_buffer[kRelayBufferBytes];

class Session {
 public:
  explicit Session(const Connect& connect) : connect_(connect), answerer_({}, {}) {}

  int Run(std::optional<Connection> first);

 private:
  enum class End { kGoOn, kLost, kDone };

  std::optional<Connection> Attempt();
  std::optional<Connection> AwaitLateBrowser();
  std::optional<Connection> Away(int& status);
  End Connected(Connection& connection, int& status);
  End Replay(Connection& connection, int& status);
  bool AnswerInFlight();
  bool ForwardFromBrowser(std::string_view bytes);
  void FollowClient(std::string_view bytes);
  bool AnswerClient(std::string_view bytes);
  void SetAwayReason();

  const Connect& connect_;
  bool input_open_ = true;
  // Client to browser.
  MessageScanner client_scanner_;
  LineCopy client_line_;
  std::optional<MessageFacts> client_initialize_;
  // In the order sent: answers mostly come in that order, so the one looked for is near the front,
  // and taking it from there moves nothing.
  std::deque<std::string> waiting_;
  RequestAnswerer answerer_;
  // The session's opening, to send again on a new channel.
  std::string kept_initialize_;
  uint64_t kept_id_begin_ = 0;
  uint64_t kept_id_end_ = 0;
  std::string initialize_id_;
  bool initialized_sent_ = false;
  // Browser to client.
  MessageScanner browser_scanner_;
  LineCopy browser_line_;
  bool line_answers_initialize_ = false;
  std::optional<std::string> protocol_version_;
};

std::optional<Connection> Session::Attempt() {
  ForgetReport();
  return connect_();
}

void Session::SetAwayReason() {
  if (const std::optional<ReportedFailure> failure = LastReport()) {
    answerer_.SetReason(failure->code, failure->message + std::string(kAwaySuffix));
  }
}

std::optional<Connection> Session::AwaitLateBrowser() {
  const int64_t give_up = MonotonicMicros() + int64_t{kLateBrowserWaitMs} * 1000;
  int delay = kFirstRetryMs;
  for (;;) {
    const int64_t left_ms = (give_up - MonotonicMicros()) / 1000;
    if (left_ms <= 0) return std::nullopt;
    Pause(static_cast<int>(std::min<int64_t>(delay, left_ms)));
    if (std::optional<Connection> connection = Attempt()) return connection;
    delay = std::min(delay * 2, kMaxRetryMs);
  }
}

int Session::Run(std::optional<Connection> first) {
  int status = 0;
  std::optional<Connection> connection = std::move(first);
  if (!connection) {
    // The client's first requests wait unread in its pipe meanwhile, and pass as if the
    // browser had been there all along when it comes in time.
    connection = AwaitLateBrowser();
    if (!connection) {
      WriteRecordedReport();
      SetAwayReason();
      connection = Away(status);
      if (!connection) return status;
      SayOnStderr(kBackLine);
    }
  }
  for (;;) {
    End end = Replay(*connection, status);
    if (end == End::kGoOn) end = Connected(*connection, status);
    if (end == End::kDone) return status;
    // Lost, in the relay or already in the replay: the one line says so either way.
    connection.reset();
    if (!AnswerInFlight()) return 1;
    SayOnStderr(kLostLine);
    connection = Away(status);
    if (!connection) return status;
    SayOnStderr(kBackLine);
  }
}

std::optional<Connection> Session::Away(int& status) {
  int delay = 0;
  int64_t next_try = MonotonicMicros();
  for (;;) {
    if (!input_open_) {
      // The client has gone: nobody is left to reconnect for.
      status = 0;
      return std::nullopt;
    }
    // A try starts only between the client's lines, so that a line begun while the browser was
    // away never reaches it in part.
    const int64_t now = MonotonicMicros();
    if (now >= next_try && client_scanner_.line_bytes() == 0) {
      if (std::optional<Connection> connection = Attempt()) return connection;
      SetAwayReason();
      delay = delay == 0 ? kFirstRetryMs : std::min(delay * 2, kMaxRetryMs);
      next_try = MonotonicMicros() + int64_t{delay} * 1000;
    }
    const int64_t wait_ms = std::max<int64_t>(0, (next_try - MonotonicMicros() + 999) / 1000);
    pollfd entry = {.fd = 0, .events = POLLIN, .revents = 0};
    const int ready = HandleEintr([&] { return ::poll(&entry, 1, static_cast<int>(wait_ms)); });
    if (ready < 0) {
      status = 1;
      return std::nullopt;
    }
    if (ready == 0) continue;
    size_t got = 0;
    const ReadOutcome outcome = (entry.revents & kReadable) != 0
                                    ? ReadSome(0, transfer_buffer, sizeof transfer_buffer, got)
                                    : ReadOutcome::kEnd;
    if (outcome == ReadOutcome::kEnd) input_open_ = false;
    if (outcome != ReadOutcome::kData) continue;
    if (!AnswerClient(std::string_view(transfer_buffer, got))) {
      status = 1;
      return std::nullopt;
    }
  }
}

Session::End Session::Connected(Connection& connection, int& status) {
  const int channel = connection.channel.get();
  if (!ForwardFromBrowser(connection.pending)) {
    status = 1;
    return End::kDone;
  }
  connection.pending.clear();
  connection.pending.shrink_to_fit();
  for (;;) {
    pollfd entries[2] = {
        {.fd = channel, .events = POLLIN, .revents = 0},
        {.fd = input_open_ ? 0 : -1, .events = POLLIN, .revents = 0},
    };
    const int timeout = input_open_ ? -1 : kQuietAfterInputMs;
    const int ready = HandleEintr([&] { return ::poll(entries, 2, timeout); });
    if (ready < 0) {
      status = 1;
      return End::kDone;
    }
    if (ready == 0) {
      status = 0;
      return End::kDone;
    }
    if (entries[0].revents != 0) {
      size_t got = 0;
      const ReadOutcome outcome =
          (entries[0].revents & kReadable) != 0
              ? ReadSome(channel, transfer_buffer, sizeof transfer_buffer, got)
              : ReadOutcome::kEnd;
      if (outcome == ReadOutcome::kEnd) {
        status = 0;
        return input_open_ ? End::kLost : End::kDone;
      }
      if (outcome == ReadOutcome::kData &&
          !ForwardFromBrowser(std::string_view(transfer_buffer, got))) {
        status = 1;
        return End::kDone;
      }
    }
    if (input_open_ && entries[1].revents != 0) {
      size_t got = 0;
      const ReadOutcome outcome = (entries[1].revents & kReadable) != 0
                                      ? ReadSome(0, transfer_buffer, sizeof transfer_buffer, got)
                                      : ReadOutcome::kEnd;
      if (outcome == ReadOutcome::kEnd) {
        input_open_ = false;
      } else if (outcome == ReadOutcome::kData) {
        const std::string_view bytes(transfer_buffer, got);
        FollowClient(bytes);
        if (!WriteAll(channel, bytes)) return End::kLost;
      }
    }
  }
}

Session::End Session::Replay(Connection& connection, int& status) {
  if (kept_initialize_.empty()) return End::kGoOn;
  const int channel = connection.channel.get();
  // The client's own opening under an id of ours, so that its answer is known for ours and the
  // client never sees it.
  const std::string line = kept_initialize_.substr(0, kept_id_begin_) + '"' +
                           std::string(kReplayId) + '"' + kept_initialize_.substr(kept_id_end_) +
                           '\n';
  if (!WriteAll(channel, line)) return End::kLost;
  for (;;) {
    std::string reply;
    if (!ReadLine(channel, connection.pending, reply)) return End::kLost;
    const std::optional<JsonValue> value = ParseJson(reply);
    const JsonObject* object = value ? AsObject(*value) : nullptr;
    const std::string* id = object ? StringMemberOf(*object, "id") : nullptr;
    if (id == nullptr || *id != kReplayId || MemberOf(*object, "method") != nullptr) {
      // A notice the browser sent first is the client's to see.
      if (!ForwardFromBrowser(reply + '\n')) {
        status = 1;
        return End::kDone;
      }
      continue;
    }
    const std::string* version = StringAtPath(*object, "result.protocolVersion");
    if (protocol_version_ && (version == nullptr || *version != *protocol_version_)) {
      SayOnStderr(kVersionChangedLine);
      status = 1;
      return End::kDone;
    }
    // The client's own initialize never got its answer: the first browser to answer ours sets
    // the version the session speaks.
    if (!protocol_version_ && version != nullptr) protocol_version_ = *version;
    break;
  }
  if (initialized_sent_ && !WriteAll(channel, kInitializedLine)) return End::kLost;
  if (!WriteAll(1, kToolsChangedLine)) {
    status = 1;
    return End::kDone;
  }
  return End::kGoOn;
}

bool Session::AnswerInFlight() {
  std::string answers;
  // A reply cut short is ended, so that the answers below start a line of their own.
  if (browser_scanner_.line_bytes() > 0) answers += '\n';
  browser_scanner_ = MessageScanner();
  browser_line_.Clear();
  line_answers_initialize_ = false;
  // A waiting initialize is among those answered here: no answer of the browser's is due for it.
  initialize_id_.clear();
  for (const std::string& id : waiting_) {
    answers += BuildErrorAnswer(id, kInFlightCode, kInFlightMessage);
  }
  waiting_.clear();
  return WriteAll(1, answers);
}

bool Session::ForwardFromBrowser(std::string_view bytes) {
  const bool watch = !initialize_id_.empty();
  size_t pos = 0;
  for (;;) {
    const size_t from = pos;
    const MessageScanner::Event event = browser_scanner_.Scan(bytes, pos);
    if (watch) browser_line_.Add(bytes.substr(from, pos - from));
    if (event == MessageScanner::Event::kNone) break;
    if (event == MessageScanner::Event::kMessage) {
      const MessageFacts& facts = browser_scanner_.facts();
      if (!facts.IsResponse()) continue;
      const std::optional<std::string> id = CanonicalId(facts.id);
      if (!id) continue;
      const auto found = std::find(waiting_.begin(), waiting_.end(), *id);
      if (found != waiting_.end()) waiting_.erase(found);
      if (*id == initialize_id_) line_answers_initialize_ = true;
      continue;
    }
    if (line_answers_initialize_) {
      line_answers_initialize_ = false;
      initialize_id_.clear();
      const std::optional<std::string_view> line = browser_line_.Line();
      const std::optional<JsonValue> answer = line ? ParseJson(*line) : std::nullopt;
      const JsonObject* object = answer ? AsObject(*answer) : nullptr;
      const std::string* version =
          object ? StringAtPath(*object, "result.protocolVersion") : nullptr;
      protocol_version_ = version ? std::optional<std::string>(*version) : std::nullopt;
    }
    browser_line_.Clear();
  }
  return WriteAll(1, bytes);
}

void Session::FollowClient(std::string_view bytes) {
  size_t pos = 0;
  for (;;) {
    const size_t from = pos;
    const MessageScanner::Event event = client_scanner_.Scan(bytes, pos);
    client_line_.Add(bytes.substr(from, pos - from));
    if (event == MessageScanner::Event::kNone) return;
    if (event == MessageScanner::Event::kMessage) {
      const MessageFacts& facts = client_scanner_.facts();
      if (facts.IsRequest()) {
        std::optional<std::string> id = CanonicalId(facts.id);
        if (id && waiting_.size() < kMaxTrackedRequests) waiting_.push_back(*id);
        if (id && facts.method == "initialize") client_initialize_ = facts;
      } else if (!facts.has_id && facts.method == "notifications/initialized") {
        initialized_sent_ = true;
      }
      continue;
    }
    const std::optional<std::string_view> line = client_line_.Line();
    if (client_initialize_ && line && client_scanner_.line_well_formed() &&
        !client_scanner_.line_was_batch()) {
      // A new opening: the session is the one it starts.
      kept_initialize_ = *line;
      kept_id_begin_ = client_initialize_->id_begin;
      kept_id_end_ = client_initialize_->id_end;
      initialize_id_ = CanonicalId(client_initialize_->id).value_or("");
      initialized_sent_ = false;
      protocol_version_.reset();
    }
    client_initialize_.reset();
    client_line_.Clear();
  }
}

bool Session::AnswerClient(std::string_view bytes) {
  std::string answers;
  size_t pos = 0;
  for (;;) {
    const MessageScanner::Event event = client_scanner_.Scan(bytes, pos);
    if (event == MessageScanner::Event::kNone) break;
    if (event == MessageScanner::Event::kMessage) {
      answerer_.OnMessage(client_scanner_.facts());
    } else {
      answerer_.OnLineEnd(client_scanner_, answers);
    }
  }
  client_line_.Clear();
  return WriteAll(1, answers);
}

}  // namespace

int KeepSession(std::optional<Connection> first, const Connect& connect) {
  Session session(connect);
  return session.Run(std::move(first));
}

}  // namespace halvoren
