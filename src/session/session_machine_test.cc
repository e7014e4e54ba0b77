#include "session/session_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error_answers.h"

namespace halvoren {
namespace {

constexpr int64_t kMs = 1000;

StartUpOutcome Admitted(std::string pending = "") {
  StartUpOutcome outcome;
  outcome.admitted = true;
  outcome.pending = std::move(pending);
  return outcome;
}

StartUpOutcome Absent() {
  StartUpOutcome outcome;
  outcome.failure_code = "BROWSER_NOT_RUNNING";
  outcome.failure_message = "The Halvoren browser is not running.";
  outcome.exit_status = 2;
  return outcome;
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
constexpr std::string_view kReplay =
    R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","method":"initialize","params":)"
    R"({"protocolVersion":"2025-06-18"}})"
    "\n";
constexpr std::string_view kToolsChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
    "\n";

std::string InitializeAnswer(std::string_view id, std::string_view version = "2025-06-18") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"protocolVersion":")" +
         std::string(version) + "\"}}\n";
}

std::string Request(std::string_view id, std::string_view method = "ping") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
         "\"}\n";
}

std::string Answer(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{}})" + "\n";
}

std::string Closed(std::string_view id) {
  return BuildErrorAnswer(id, kInFlightCode, kInFlightMessage);
}

std::string Away(std::string_view id, std::string_view code, std::string_view message) {
  return BuildErrorAnswer(id, code, std::string(message) + std::string(kAwaySuffix));
}

// The machine with a client, a browser and a clock around it that keep what it says. Each start-up
// attempt takes the next outcome of `attempts` (the browser's absence when none is left), unless
// `hold_attempts`: then it is left running. After every event it checks that the machine never
// asks to be woken at a time already come, which would be a busy loop.
class Harness {
 public:
  explicit Harness(StartUpOutcome first = Admitted()) : machine_(now_, std::move(first)) { Take(); }

  void Client(std::string_view bytes) {
    EXPECT_TRUE(read_client) << "the client is fed while not read";
    machine_.OnClientBytes(now_, bytes);
    Take();
  }
  void ClientEnd() {
    machine_.OnClientEnd(now_);
    Take();
  }
  void HangUp() {
    machine_.OnClientHangUp(now_);
    Take();
  }
  void Browser(std::string_view bytes) {
    machine_.OnBrowserBytes(now_, bytes);
    Take();
  }
  void BrowserEnd() {
    machine_.OnBrowserEnd(now_);
    Take();
  }
  void WriteFailed() {
    machine_.OnBrowserWriteFailed(now_);
    Take();
  }
  void FinishAttempt(StartUpOutcome outcome) {
    channel_open = outcome.admitted;
    machine_.OnAttempt(now_, std::move(outcome));
    Take();
  }
  // Lets `ms` pass, waking the machine whenever it asked.
  void Advance(int64_t ms) {
    const int64_t until = now_ + ms * kMs;
    while (wake && *wake <= until && !status) {
      now_ = *wake;
      machine_.OnTime(now_);
      Take();
    }
    now_ = until;
  }
  // Lets time pass to the machine's next wake.
  void AdvanceToWake() {
    ASSERT_TRUE(wake);
    now_ = *wake;
    machine_.OnTime(now_);
    Take();
  }

  std::deque<StartUpOutcome> attempts;
  bool hold_attempts = false;
  std::vector<int64_t> attempt_ms;
  std::string to_client;
  std::string to_browser;
  std::string errors;
  int reports = 0;
  bool channel_open = false;
  bool read_client = false;
  std::optional<int64_t> wake;
  std::optional<int> status;

 private:
  void Take() {
    SessionActions actions = machine_.TakeActions();
    to_client += actions.to_client;
    to_client += actions.pass_to_client;
    to_browser += actions.to_browser;
    to_browser += actions.pass_to_browser;
    reports += actions.write_recorded_report ? 1 : 0;
    for (const std::string& line : actions.stderr_lines) errors += line + "\n";
    if (actions.close_channel) channel_open = false;
    read_client = actions.read_client;
    wake = actions.wake_at_us;
    if (wake) {
      EXPECT_GT(*wake, now_) << "a wake at a time already come";
    }
    if (actions.exit_status) status = actions.exit_status;
    if (actions.start_attempt && !hold_attempts) {
      attempt_ms.push_back(now_ / kMs);
      StartUpOutcome outcome = Absent();
      if (!attempts.empty()) {
        outcome = std::move(attempts.front());
        attempts.pop_front();
      }
      channel_open = outcome.admitted;
      machine_.OnAttempt(now_, std::move(outcome));
      Take();
    }
  }

  int64_t now_ = 5'000'000;
  SessionMachine machine_;
};

// A stateful session opened on the first channel, the browser then gone.
void OpenAndLose(Harness& h) {
  h.Client(kInitialize);
  h.Browser(InitializeAnswer("1"));
  h.Client(kInitialized);
  h.to_client.clear();
  h.to_browser.clear();
  h.BrowserEnd();
}

// While away, a line the client writes in pieces neither stops the attempts nor makes the machine
// spin, and its requests get the last real reason: the browser's closing before any attempt has
// told more, the attempt's failure after.
TEST(SessionMachineTest, AwayAnswersCarryTheLastRealReasonWithoutSpinning) {
  Harness h;
  h.hold_attempts = true;
  h.BrowserEnd();
  EXPECT_EQ(h.errors, std::string(kLostLine) + "\n");
  h.Client(Request("1"));
  EXPECT_EQ(h.to_client, BuildErrorAnswer("1", kInFlightCode, kClosedMessage));
  h.to_client.clear();
  h.FinishAttempt(Absent());
  h.hold_attempts = false;
  h.Client(R"({"jsonrpc":"2.0","id":2,)");
  h.Advance(3000);
  EXPECT_GE(h.attempt_ms.size(), 4u);
  h.Client(R"("method":"tools/list"})"
           "\n");
  EXPECT_EQ(h.to_client, Away("2", "BROWSER_NOT_RUNNING", "The Halvoren browser is not running."));
}

// Attempts are spaced 100 ms doubling to 1 s, also when every browser found admits the shim and
// dies at once, or never answers the replay: neither resets the back-off.
TEST(SessionMachineTest, BackOffThatABrowserDyingAfterItsHelloCannotReset) {
  for (const bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "replay never answered" : "dies after its hello");
    Harness h;
    if (stateful) h.Client(kInitialize);
    if (stateful) h.Browser(InitializeAnswer("1"));
    for (int i = 0; i < 10; ++i) h.attempts.push_back(Admitted());
    h.Advance(2000);
    h.BrowserEnd();
    while (h.attempt_ms.size() < 9) {
      if (h.channel_open && !stateful) h.BrowserEnd();
      h.Advance(50);
    }
    const int64_t floors[] = {0, 100, 200, 400, 800, 1000, 1000, 1000, 1000};
    for (size_t i = 1; i < std::size(floors); ++i) {
      EXPECT_GE(h.attempt_ms[i] - h.attempt_ms[i - 1], floors[i]) << "attempt " << i;
    }
    // Without a replay a channel carries the session from its hello: each is said, at the pace
    // of the attempts. With one, nothing is said until a replay succeeds.
    if (stateful) {
      EXPECT_EQ(h.errors, std::string(kLostLine) + "\n");
    }
  }
}

// A new browser that never answers the replay counts as away after kReplayWaitMs; the client,
// not read meanwhile, is read before the next attempt, also when every browser found hangs so,
// and its requests are answered with that reason.
TEST(SessionMachineTest, AnUnansweredReplayCountsAsAway) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.attempts.push_back(Admitted());
  OpenAndLose(h);
  EXPECT_EQ(h.to_browser, kReplay);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(h.read_client);
    h.Advance(kReplayWaitMs - 1);
    EXPECT_FALSE(h.read_client);
    h.Advance(1);
    ASSERT_TRUE(h.read_client);
    EXPECT_FALSE(h.channel_open);
    h.to_client.clear();
    h.Client(Request("2", "tools/list"));
    EXPECT_EQ(h.to_client, Away("2", "MCP_FAILED", "The browser did not answer initialize."));
    // The next attempt, and the next replay, come after the back-off.
    const size_t attempts = h.attempt_ms.size();
    h.AdvanceToWake();
    EXPECT_EQ(h.attempt_ms.size(), attempts + 1);
  }
  EXPECT_EQ(h.errors, std::string(kLostLine) + "\n");
}

// The replay's answer is judged as it passes, whatever its length: a result in the session's
// version however long gets the session back; a refusal's words reach standard error and the
// answers of the client's requests while away, and "did not answer" is said only of silence.
TEST(SessionMachineTest, TheReplaysAnswerIsJudgedByWhatItSays) {
  const std::string long_result =
      R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","result":{"instructions":")" +
      std::string(2 * kMaxKeptLineBytes, 'i') + R"(","protocolVersion":"2025-06-18"}})" + "\n";
  const std::string refusal =
      R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","error":{"code":-32602,)"
      R"("message":"Unsupported protocol version"}})"
      "\n";
  const std::string refused =
      "The browser refused to open the session again: Unsupported protocol version";
  const struct {
    std::string_view name;
    std::string answer;
    std::string errors;
    std::string away_answer;
  } cases[] = {
      {"a long result", long_result, std::string(kBackLine) + "\n", ""},
      {"a refusal", refusal, refused + "\n", Away("2", "MCP_FAILED", refused)},
      {"silence", "", "", Away("2", "MCP_FAILED", "The browser did not answer initialize.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hold_attempts = true;
    OpenAndLose(h);
    h.errors.clear();
    h.FinishAttempt(Admitted());
    for (size_t at = 0; at < c.answer.size(); at += 65536) h.Browser(c.answer.substr(at, 65536));
    if (c.answer.empty()) h.Advance(kReplayWaitMs);
    EXPECT_EQ(h.errors, c.errors);
    EXPECT_EQ(h.status, std::nullopt);
    h.to_client.clear();
    h.Client(Request("2"));
    EXPECT_EQ(h.to_client, c.away_answer);
  }
}

// The browser's own requests are followed per channel: at a loss the client is told that those
// it has not answered are void, and its answer to one never reaches a later browser, which may
// ask under the same id; a new request under such an id waits until the client has answered the
// old one, or for kReplayWaitMs.
TEST(SessionMachineTest, TheBrowsersRequestsAreFollowedPerChannel) {
  const std::string question = R"({"jsonrpc":"2.0","id":0,"method":"elicitation/create"})"
                               "\n";
  const std::string consent = R"({"jsonrpc":"2.0","id":0,"result":{"action":"accept"}})"
                              "\n";
  const std::string void_notice =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")" +
      std::string(kBrowserRequestCancelledReason) + R"(","requestId":0}})" + "\n";
  const struct {
    std::string_view name;
    bool answered_before_loss;
    bool answered_while_away;
    bool answered_while_held;
  } cases[] = {
      {"answered before the loss", true, false, false},
      {"answered while away", false, true, false},
      {"answered while the new request waits", false, false, true},
      {"never answered", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hold_attempts = true;
    h.Browser(question);
    if (c.answered_before_loss) h.Client(consent);
    h.to_client.clear();
    h.to_browser.clear();
    h.BrowserEnd();
    EXPECT_EQ(h.to_client, c.answered_before_loss ? "" : void_notice);
    if (c.answered_while_away) h.Client(consent);
    h.FinishAttempt(Admitted());
    h.to_client.clear();
    h.Browser(question);
    const bool waits = !c.answered_before_loss && !c.answered_while_away;
    EXPECT_EQ(h.to_client, waits ? "" : question);
    if (c.answered_while_held) h.Client(consent);
    if (waits && !c.answered_while_held) {
      h.Advance(kReplayWaitMs - 1);
      EXPECT_EQ(h.to_client, "");
      h.Advance(1);
    }
    EXPECT_EQ(h.to_client, question);
    // No answer meant for the first browser reached the second; the one to its own request does.
    EXPECT_EQ(h.to_browser, "");
    h.Client(consent);
    EXPECT_EQ(h.to_browser, consent);
  }
}

// A new browser that asks something under a void id before it answers the replay gets the
// session back: the browser is still read while the request is held (the replay's wait once ran
// out while it was not, and the client was told that the browser did not answer initialize),
// and the request waits for the client's answer to the old one from when the client is read,
// even past the window in which the client's answers to void requests are dropped (it once went
// on when that window closed, and the client's answer to the old request reached the new browser
// as the answer to its own).
TEST(SessionMachineTest, ARequestHeldDuringTheReplayDoesNotRunItsWaitOut) {
  const std::string question = R"({"jsonrpc":"2.0","id":0,"method":"elicitation/create"})"
                               "\n";
  const std::string consent = R"({"jsonrpc":"2.0","id":0,"result":{"action":"accept"}})"
                              "\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":0,"method":"ping"})"
                           "\n";
  const std::string replay_answer = InitializeAnswer(R"("hv-reconnect-initialize")");
  const struct {
    std::string_view name;
    // The replay's answer comes in the same read as the request, or just before the replay's
    // wait runs out.
    bool answer_behind_request;
    bool old_one_answered;
    // When the browser is back after the loss, and when the client answers after the session
    // goes on.
    int64_t back_ms;
    int64_t answered_ms;
  } cases[] = {
      {"the answer in the same read, the old request never answered", true, false, 0, 0},
      {"the answer read late, the old request answered then", false, true, 0, 0},
      {"back late, the replay answered past the void answers' window", false, true, 1400, 0},
      {"back late, the old request answered past the void answers' window", true, true, 1400, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hold_attempts = true;
    h.Client(kInitialize);
    h.Browser(InitializeAnswer("1"));
    h.Client(kInitialized);
    h.Browser(question);
    h.BrowserEnd();
    h.Advance(c.back_ms);
    h.FinishAttempt(Admitted());
    h.to_client.clear();
    h.errors.clear();
    h.Advance(300);
    if (c.answer_behind_request) {
      h.Browser(ping + replay_answer);
    } else {
      h.Browser(ping);
      h.Advance(kReplayWaitMs - 301);
      h.Browser(replay_answer);
    }
    EXPECT_TRUE(h.channel_open);
    EXPECT_EQ(h.errors, std::string(kBackLine) + "\n");
    EXPECT_EQ(h.to_client, kToolsChanged);
    h.to_browser.clear();
    if (c.old_one_answered) {
      h.Advance(c.answered_ms);
      EXPECT_EQ(h.to_client, kToolsChanged);
      h.Client(consent);
    } else {
      h.Advance(kReplayWaitMs - 1);
      EXPECT_EQ(h.to_client, kToolsChanged);
      h.Advance(1);
    }
    EXPECT_EQ(h.to_client, std::string(kToolsChanged) + ping);
    h.Client(Request("2"));
    EXPECT_EQ(h.to_browser, Request("2"));
  }
}

// A browser that stops reading after its last answer: what it sent reaches the client whole
// before the request whose write failed is answered for it.
TEST(SessionMachineTest, WhatTheBrowserSentBeforeAFailedWriteIsDelivered) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the channel ends" : "the channel goes quiet");
    Harness h;
    h.Client(Request("1"));
    h.Client(Request("2"));
    h.WriteFailed();
    EXPECT_FALSE(h.read_client);
    const std::string answer =
        R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(300000, 'x') + "\"}\n";
    h.Browser(answer.substr(0, 196608));
    h.Browser(answer.substr(196608));
    if (ends) {
      h.BrowserEnd();
    } else {
      h.Advance(kSessionQuietMs - 1);
      EXPECT_TRUE(h.channel_open || h.to_client == answer);
      h.Advance(1);
    }
    EXPECT_EQ(h.to_client, answer + Closed("2"));
    EXPECT_EQ(h.errors, std::string(kLostLine) + "\n");
  }
}

// An answer that spells its request's id otherwise is still its answer: after the loss nothing
// more is said for it.
TEST(SessionMachineTest, IdsMatchByValue) {
  const struct {
    std::string_view request;
    std::string_view answer;
  } cases[] = {
      {"3000000000", "3e+09"},
      {"2147483648", "2147483648.0"},
      {"1734000000000", "1.734E12"},
      {"1e2", "100"},
      {"-0", "0"},
      {"9007199254740993", "9007199254740993.0"},
      {R"("a")", R"("\u0061")"},
  };
  std::string long_escaped;
  for (int i = 0; i < 200; ++i) long_escaped += "\\u0061";
  const std::string long_plain = '"' + std::string(200, 'a') + '"';
  long_escaped = '"' + long_escaped + '"';
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& c : cases) pairs.emplace_back(c.request, c.answer);
  // Spelled six times longer than the longest id of a request that is followed.
  pairs.emplace_back(long_plain, long_escaped);
  for (const auto& [request, answer] : pairs) {
    SCOPED_TRACE(request);
    Harness h;
    h.Client(Request(request));
    h.Browser(Answer(answer));
    h.BrowserEnd();
    EXPECT_EQ(h.to_client, Answer(answer));
  }
  // The answers the shim writes keep the request's own spelling.
  Harness h;
  h.Client(Request("3e+09"));
  h.BrowserEnd();
  EXPECT_EQ(h.to_client, Closed("3e+09"));
}

// A browser that holds ids as doubles answers a long integer id under the nearest double; that
// is the request's answer unless another waiting request has the exact value.
TEST(SessionMachineTest, IdsMatchAsDoublesWhenNoneMatchesExactly) {
  const struct {
    std::vector<std::string_view> requests;
    std::string_view answer;
    std::string after_loss;
  } cases[] = {
      {{"100000000000058720256"}, "1.0000000000005872e+20", ""},
      {{"9007199254740993"}, "9007199254740992", ""},
      {{"9007199254740993", "9007199254740992"}, "9007199254740992", Closed("9007199254740993")},
      {{"7"}, R"("7")", Closed("7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Harness h;
    for (const std::string_view id : c.requests) h.Client(Request(id));
    h.Browser(Answer(c.answer));
    h.BrowserEnd();
    EXPECT_EQ(h.to_client, Answer(c.answer) + c.after_loss);
  }
}

// A cancelled request is off the waiting list (by value too); the list is bounded by no longer
// reading the client, so that every request on it can still be answered once.
TEST(SessionMachineTest, CancelledRequestsAreDroppedAndTheWaitingListIsBounded) {
  Harness h;
  h.Client(Request("5") + Request("6"));
  h.Client(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5.0}})"
           "\n");
  h.BrowserEnd();
  EXPECT_EQ(h.to_client, Closed("6"));

  Harness full;
  std::string requests;
  for (size_t i = 0; i < kMaxTrackedRequests; ++i) requests += Request(std::to_string(i));
  full.Client(requests);
  EXPECT_FALSE(full.read_client);
  full.Browser(Answer("17"));
  EXPECT_TRUE(full.read_client);
  full.to_client.clear();
  full.BrowserEnd();
  EXPECT_EQ(full.to_client.find(Closed("17")), std::string::npos);
  EXPECT_EQ(std::count(full.to_client.begin(), full.to_client.end(), '\n'),
            static_cast<int64_t>(kMaxTrackedRequests - 1));
}

// The replay on a new channel: the client's initialize under the shim's id, then the
// notifications/initialized the client sent, even while the browser was away; a browser lost
// between the opening's closing brace and its line feed leaves no opening to replay.
TEST(SessionMachineTest, TheReplaySendsWhatTheClientSentAndNothingCut) {
  {
    Harness h;
    h.hold_attempts = true;
    h.Client(kInitialize);
    h.Browser(InitializeAnswer("1"));
    h.BrowserEnd();
    h.Client(kInitialized);
    h.to_client.clear();
    h.to_browser.clear();
    h.FinishAttempt(Admitted());
    EXPECT_EQ(h.to_browser, kReplay);
    h.Browser(InitializeAnswer(R"("hv-reconnect-initialize")"));
    EXPECT_EQ(h.to_browser, std::string(kReplay) + std::string(kInitialized));
    EXPECT_EQ(h.to_client, std::string(kToolsChanged));
  }
  for (const size_t cut : {kInitialize.size() - 1, size_t{20}}) {
    SCOPED_TRACE(cut);
    Harness h;
    h.hold_attempts = true;
    h.Client(kInitialize.substr(0, cut));
    h.BrowserEnd();
    h.Client(kInitialize.substr(cut));
    h.to_browser.clear();
    h.FinishAttempt(Admitted());
    EXPECT_EQ(h.to_browser, "");
    // Answered once, at the loss when its message had closed, at its line's end otherwise.
    EXPECT_EQ(h.to_client,
              cut > 20 ? Closed("1")
                       : Away("1", kInFlightCode, "The Halvoren browser closed the channel."));
  }
}

// A request longer than the start-up's answerer takes, its id written last, is answered by the
// shim all the same: sent while away, or cut by the loss of its channel.
TEST(SessionMachineTest, LongRequestsAreAnsweredWhateverTheirLength) {
  const std::string request = R"({"jsonrpc":"2.0","method":"tools/call","params":{"pad":")" +
                              std::string(2 * kMaxAnsweredLineBytes, 'p') + R"("},"id":4})" + "\n";
  for (const bool away : {true, false}) {
    SCOPED_TRACE(away ? "sent while away" : "cut by the loss");
    Harness h;
    h.hold_attempts = true;
    if (away) h.BrowserEnd();
    h.Client(request.substr(0, 1000));
    if (!away) h.BrowserEnd();
    h.to_client.clear();
    for (size_t at = 1000; at < request.size(); at += 65536) h.Client(request.substr(at, 65536));
    EXPECT_EQ(h.to_client, R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":")" +
                               std::string(kClosedMessage) + std::string(kRetrySuffix) +
                               R"(","type":"text"}],"isError":true,"resultType":"complete"}})" +
                               "\n");
  }
}

// A second opening replaces the session's once the browser has accepted it, and only then: one
// refused, or lost unanswered, leaves the first and its notifications/initialized to replay;
// one accepted that is too long to keep leaves none, the one before being another session's.
TEST(SessionMachineTest, ASecondOpeningCountsOnceAccepted) {
  const std::string second =
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"
      "\n";
  const std::string long_second =
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"pad":")" +
      std::string(kMaxKeptLineBytes, 'p') + "\"}}\n";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unsupported protocol version"}})"
      "\n";
  const struct {
    std::string_view name;
    std::string opening;
    std::string answer;
    std::string replay;
    std::string_view version = "2025-06-18";
  } cases[] = {
      {"refused", second, refused, std::string(kReplay) + std::string(kInitialized)},
      {"unanswered", second, "", std::string(kReplay) + std::string(kInitialized)},
      {"accepted", second, InitializeAnswer("2", "2099-01-01"),
       R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","method":"initialize","params":)"
       R"({"protocolVersion":"2099-01-01"}})"
       "\n",
       "2099-01-01"},
      {"accepted, too long to keep", long_second, InitializeAnswer("2"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hold_attempts = true;
    h.Client(kInitialize);
    h.Browser(InitializeAnswer("1"));
    h.Client(kInitialized);
    h.Client(c.opening);
    h.Browser(c.answer);
    h.BrowserEnd();
    h.to_browser.clear();
    h.FinishAttempt(Admitted());
    if (!c.replay.empty()) h.Browser(InitializeAnswer(R"("hv-reconnect-initialize")", c.version));
    EXPECT_EQ(h.to_browser, c.replay);
    EXPECT_EQ(h.status, std::nullopt);
  }
}

// The shim's own answer to a line begun while away waits for the end of a line the browser is
// halfway through writing to the client (found by the simulator, seed 7).
TEST(SessionMachineTest, OwnAnswersNeverLandInsideTheBrowsersLine) {
  const std::string notice = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"
                             "\n";
  Harness h;
  h.hold_attempts = true;
  h.BrowserEnd();
  h.to_client.clear();
  h.Client(R"({"method":"server/discover","id":12e9,"js)");
  h.FinishAttempt(Admitted());
  h.Browser(notice.substr(0, 30));
  h.Client(R"(onrpc":"2.0"})"
           "\n");
  EXPECT_EQ(h.to_client, notice.substr(0, 30));
  h.Browser(notice.substr(30));
  EXPECT_EQ(h.to_client, notice + BuildErrorAnswer("12e9", kInFlightCode, kClosedMessage));

  // Held so, an answer is still taken back by a cancellation of its request (seed 2323).
  h.to_client.clear();
  h.BrowserEnd();
  h.to_client.clear();
  const std::string request = Request("13");
  h.Client(request.substr(0, 10));
  h.FinishAttempt(Admitted());
  h.Browser(notice.substr(0, 30));
  h.Client(request.substr(10) +
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":13}})" +
           "\n");
  h.Browser(notice.substr(30));
  EXPECT_EQ(h.to_client, notice);
}

// An answer counts once its line has reached the client whole: answers inside a batch reply cut
// short are answered again by the shim (found by the simulator, seed 100); a reply that lacked
// only its line feed is ended and counts.
TEST(SessionMachineTest, AnswersCountOnlyOnceTheirLineIsWhole) {
  const struct {
    std::string reply;
    std::string after;
  } cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{)",
       "\n" + Closed("1") + Closed("2")},
      {R"({"jsonrpc":"2.0","id":1,"result":{}} )", "\n" + Closed("2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Harness h;
    h.Client(Request("1") + Request("2"));
    h.Browser(c.reply);
    h.BrowserEnd();
    EXPECT_EQ(h.to_client, c.reply + c.after);
  }
}

// While acknowledgements of reopened subscriptions are awaited the browser's lines are held to
// their end; one too long to hold goes to the client whole all the same (simulator seed 28650).
TEST(SessionMachineTest, ALineTooLongToHoldStillReachesTheClient) {
  Harness h;
  h.hold_attempts = true;
  h.Client(R"({"jsonrpc":"2.0","id":9,"method":"subscriptions/listen","params":{}})"
           "\n");
  h.BrowserEnd();
  h.FinishAttempt(Admitted());
  h.Client(Request("1"));
  h.to_client.clear();
  const std::string answer = R"([{"jsonrpc":"2.0","id":1,"result":{"text":")" +
                             std::string(kMaxKeptLineBytes, 'z') + "\"}}]\n";
  h.Browser(answer.substr(0, 100));
  h.Browser(answer.substr(100));
  h.BrowserEnd();
  EXPECT_EQ(h.to_client, answer);
}

// A client gone while the late browser is awaited ends the run as it would without the switch:
// the report written, its requests answered with the failure, the failure's status.
TEST(SessionMachineTest, AClientGoneDuringTheLateWaitEndsTheRunAtOnce) {
  Harness h(Absent());
  EXPECT_FALSE(h.read_client);
  h.Advance(500);
  EXPECT_EQ(h.reports, 0);
  h.HangUp();
  EXPECT_EQ(h.reports, 1);
  ASSERT_TRUE(h.read_client);
  h.Client(Request("1", "tools/call"));
  h.ClientEnd();
  EXPECT_EQ(h.to_client,
            BuildErrorAnswer("1", "BROWSER_NOT_RUNNING", "The Halvoren browser is not running."));
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(h.errors, "");
}

// "Back" is said once the replay has been answered in the session's version, never before, and
// not at all when the browser came back speaking another one.
TEST(SessionMachineTest, BackIsSaidOnceTheReplayHasSucceeded) {
  const struct {
    std::string_view version;
    std::string errors;
    std::optional<int> status;
  } cases[] = {
      {"2025-06-18", std::string(kLostLine) + "\n" + std::string(kBackLine) + "\n", std::nullopt},
      {"2025-03-26", std::string(kLostLine) + "\n" + std::string(kVersionChangedLine) + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Harness h;
    h.attempts.push_back(Admitted());
    OpenAndLose(h);
    EXPECT_EQ(h.errors, std::string(kLostLine) + "\n");
    h.Browser(InitializeAnswer(R"("hv-reconnect-initialize")", c.version));
    EXPECT_EQ(h.errors, c.errors);
    EXPECT_EQ(h.status, c.status);
  }
}

// An open subscription of the stateless era lives through a restart: not answered at the loss,
// opened again with the same request, its new acknowledgement kept from the client, which is
// told instead that the tools may have changed. A tool call in that era is answered as a failed
// tool result of that era.
TEST(SessionMachineTest, AnOpenSubscriptionIsOpenedAgainOnTheNewChannel) {
  const std::string listen =
      R"({"jsonrpc":"2.0","id":9,"method":"subscriptions/listen","params":{"notifications":)"
      R"({"toolsListChanged":true}}})"
      "\n";
  const std::string acknowledged =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
      R"({"_meta":{"io.modelcontextprotocol/subscriptionId":9},"notifications":{}}})"
      "\n";
  Harness h;
  h.hold_attempts = true;
  h.Client(listen);
  h.Browser(acknowledged);
  h.Client(Request("10", "tools/call"));
  h.to_client.clear();
  h.BrowserEnd();
  EXPECT_EQ(h.to_client, R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":")" +
                             std::string(kInFlightMessage) + std::string(kRetrySuffix) +
                             R"(","type":"text"}],"isError":true,"resultType":"complete"}})" +
                             "\n");
  h.to_client.clear();
  h.to_browser.clear();
  h.FinishAttempt(Admitted());
  EXPECT_EQ(h.to_browser, listen);
  h.Browser(Answer("11") + acknowledged);
  EXPECT_EQ(h.to_client,
            Answer("11") +
                R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":)"
                R"({"_meta":{"io.modelcontextprotocol/subscriptionId":9}}})"
                "\n");
  // Cancelled, it is neither answered nor opened again.
  h.Client(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})"
           "\n");
  h.to_client.clear();
  h.to_browser.clear();
  h.BrowserEnd();
  h.FinishAttempt(Admitted());
  EXPECT_EQ(h.to_client, "");
  EXPECT_EQ(h.to_browser, "");
}

// A subscription opened again on a new channel: the new acknowledgement is swallowed only when
// the client had the first one, told by the subscription id at its place in the notice, never
// by the same member nested elsewhere in it, and however late it comes (a browser that took
// 1.2 s once had it passed on a second time, with no word of the tools).
TEST(SessionMachineTest, AReopenedSubscriptionIsAcknowledgedToTheClientOnce) {
  const std::string listen =
      R"({"jsonrpc":"2.0","id":9,"method":"subscriptions/listen","params":{"notifications":)"
      R"({"toolsListChanged":true}}})"
      "\n";
  const std::string acknowledged =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
      R"({"_meta":{"io.modelcontextprotocol/subscriptionId":9},"notifications":{}}})"
      "\n";
  const std::string nested =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
      R"({"x":{"io.modelcontextprotocol/subscriptionId":99},)"
      R"("_meta":{"io.modelcontextprotocol/subscriptionId":9}}})"
      "\n";
  const std::string changed =
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":)"
      R"({"_meta":{"io.modelcontextprotocol/subscriptionId":9}}})"
      "\n";
  const struct {
    std::string_view name;
    bool first_acknowledged;
    std::string again;
    std::string to_client;
    int64_t after_ms;
  } cases[] = {
      {"the client had it", true, acknowledged, changed, 0},
      {"the client had it, a nested member before", true, nested, changed, 0},
      {"the client had it, acknowledged late", true, acknowledged, changed, 1200},
      {"the browser died before acknowledging", false, acknowledged, acknowledged, 0},
      {"the browser died before acknowledging, acknowledged late", false, acknowledged,
       acknowledged, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hold_attempts = true;
    h.Client(std::string(R"({"jsonrpc":"2.0","id":99,"method":"subscriptions/listen",)") +
             R"("params":{}})" + "\n");
    h.Client(listen);
    if (c.first_acknowledged) h.Browser(acknowledged);
    h.BrowserEnd();
    h.FinishAttempt(Admitted());
    h.Advance(c.after_ms);
    h.to_client.clear();
    h.Browser(c.again);
    EXPECT_EQ(h.to_client, c.to_client);
  }
}

// After the client's input ends the machine ends within the quiet time, whatever the state.
TEST(SessionMachineTest, EndOfInputEndsTheRunWithinTheQuietTime) {
  Harness connected;
  connected.Client(Request("1"));
  connected.ClientEnd();
  connected.Advance(kSessionQuietMs - 1);
  connected.Browser(Answer("1"));
  connected.Advance(kSessionQuietMs);
  EXPECT_EQ(connected.status, 0);
  EXPECT_EQ(connected.to_client, Answer("1"));

  Harness away;
  away.BrowserEnd();
  away.ClientEnd();
  EXPECT_EQ(away.status, 0);
}

}  // namespace
}  // namespace halvoren
