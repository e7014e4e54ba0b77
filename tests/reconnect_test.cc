// Sessions that outlive the browser (--halvoren-reconnect): the stand-in is killed and started
// again under a running shim, or comes late, and the client sees at once what happened to each
// of its requests, then goes on where it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/scoped_fd.h"
#include "channel/hello.h"
#include "json/json.h"
#include "session/session_machine.h"
#include "stand_in_process.h"
#include "support/browser_scripts.h"
#include "support/failing_starts.h"
#include "support/fixtures.h"
#include "support/peers.h"
#include "support/proc_state.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

using stand_in::test_support::ScratchDir;
using stand_in::test_support::StandIn;

constexpr std::string_view kReconnect = "--halvoren-reconnect";
// A pid that no process has: above the kernel's largest.
constexpr int kDeadPid = 2147483600;
// Only a fault waits this long for a line.
constexpr int kPatienceMs = 30000;

constexpr std::string_view kLostLine =
    "halvoren_mcp_shim: The Halvoren browser closed the channel; reconnecting when it is back.\n";
constexpr std::string_view kBackLine =
    "halvoren_mcp_shim: The Halvoren browser is back; the session goes on.\n";
constexpr std::string_view kOtherVersionLine =
    "halvoren_mcp_shim: The Halvoren browser came back speaking another MCP protocol version; "
    "the session cannot go on.\n";
constexpr std::string_view kNoRecordLine =
    "halvoren_mcp_shim: The Halvoren browser is not running (no control.json).\n";
constexpr std::string_view kToolsChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
    "\n";
constexpr std::string_view kReconnectsNote = " The shim reconnects when the browser is back.";
constexpr std::string_view kCancelReason =
    "The Halvoren browser closed the channel; its request is void.";

// What a request gets while the browser is away, the last start-up having failed so.
std::string AwayAnswer(std::string_view id, std::string_view code, std::string_view message) {
  return ErrorAnswer(id, code, std::string(message) + std::string(kReconnectsNote));
}

// What a tools/call gets in the browser's place: a failed tool call, which clients show the model.
std::string ToolErrorResult(std::string_view id, std::string_view text) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" +
         std::string(text) + R"( Retry the call in a moment.","type":"text"}],"isError":true}})" +
         "\n";
}
// What a tools/call gets that was on its way when the browser went.
std::string ClosedToolResult(std::string_view id) {
  return ToolErrorResult(id, "The Halvoren browser closed the channel before answering." +
                                 std::string(kReconnectsNote));
}

// What the client is told of a request of the browser's that it had not answered when the
// browser went.
std::string Cancelled(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")" +
         std::string(kCancelReason) + R"(","requestId":)" + std::string(id) + "}}\n";
}

// Whether `line` is one of the shim's own error answers to the request `id`, whatever it says.
bool IsShimErrorFor(std::string_view line, std::string_view id) {
  return line.starts_with(R"({"error":{"code":-31000,"data":{"code":")") &&
         line.ends_with(R"(},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})" + "\n");
}

// A char, not a one-byte literal, before a std::string here and below: GCC 12's -Wrestrict
// misreads the literal's concatenation in Release builds.
std::string Quoted(std::string_view text) { return '"' + std::string(text) + '"'; }

// A session-era client's opening, and the stand-in's answer to it in the version it speaks.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string InitializeAnswer(std::string_view id, std::string_view version = "2025-06-18") {
  return R"({"id":)" + std::string(id) +
         R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)"
         R"("protocolVersion":")" +
         std::string(version) +
         R"(","serverInfo":{"name":"halvoren-stand-in","version":"1.0.0"}}})" + "\n";
}

std::string Request(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}\n";
}

std::string ToolCall(std::string_view id, std::string_view tool, std::string_view arguments) {
  return Request(
      id, "tools/call",
      R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}");
}

// A request of the stateless era: its version and capabilities ride in params._meta.
constexpr std::string_view kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

std::string StatelessRequest(std::string_view id, std::string_view method,
                             std::string_view params = "") {
  return Request(
      id, method,
      '{' + std::string(params) + (params.empty() ? "" : ",") + std::string(kStatelessMeta) + '}');
}

constexpr std::string_view kServerInfoMeta =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"halvoren-stand-in",)"
    R"("version":"1.0.0"}})";

std::string DiscoverAnswer(std::string_view id) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{)" +
         std::string(kServerInfoMeta) +
         R"(,"cacheScope":"public","capabilities":{"tools":{"listChanged":true}},)"
         R"("resultType":"complete","supportedVersions":["2026-07-28"],"ttlMs":0}})"
         "\n";
}

std::string StatelessTextAnswer(std::string_view id, std::string_view text) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{)" +
         std::string(kServerInfoMeta) + R"(,"content":[{"text":")" + std::string(text) +
         R"(","type":"text"}],"resultType":"complete"}})" + "\n";
}

std::string TextAnswer(std::string_view id, std::string_view text) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" +
         std::string(text) + R"(","type":"text"}]}})" + "\n";
}

// The stand-in's generate_text answer of `size` bytes, as one line.
std::string GeneratedAnswer(std::string_view id, size_t size) {
  static constexpr std::string_view kPattern = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = kPattern[i % kPattern.size()];
  return TextAnswer(id, text);
}

// An answer long enough to be still on its way when the browser is killed: the shim and the
// client's pipe hold a small part of it.
constexpr size_t kLongAnswerBytes = 4 << 20;

std::string LongAnswerCall(std::string_view id) {
  return ToolCall(id, "generate_text", R"({"size":)" + std::to_string(kLongAnswerBytes) + "}");
}

// How many tools a tools/list answer lists, in either era; nothing for another line.
std::optional<size_t> ToolCount(std::string_view line, std::string_view id) {
  const std::optional<JsonValue> answer = ParseJson(line);
  const JsonObject* object = answer ? AsObject(*answer) : nullptr;
  const JsonArray* tools = object ? ArrayAtPath(*object, "result.tools") : nullptr;
  const JsonValue* answered_id = object ? MemberOf(*object, "id") : nullptr;
  if (!tools || !answered_id || ToJsonLine(*answered_id) != std::string(id) + "\n") {
    return std::nullopt;
  }
  return tools->size();
}

// Peak resident memory of a process, in KiB; -1 when unknown.
long PeakResidentKiB(pid_t pid) {
  std::istringstream status(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The client's end of a running shim: it writes lines, and reads the shim's output and standard
// error a line at a time, each read bounded so that a fault fails the test instead of hanging it.
class ShimClient {
 public:
  explicit ShimClient(std::vector<std::string> args) : shim_({.args = std::move(args)}) {}

  ShimProcess& shim() { return shim_; }
  bool Send(std::string_view bytes) { return WriteString(shim_.in(), bytes); }
  // The next line of standard output with its line feed; what there is when no line feed comes
  // within `patience_ms` of the last byte.
  std::string Line(int patience_ms = kPatienceMs) {
    return NextLine(shim_.out(), out_, out_searched_, patience_ms);
  }
  // At least one byte of standard output, as one read gives it.
  std::string Some() {
    if (out_.empty()) Fill(shim_.out(), out_);
    return std::exchange(out_, std::string());
  }
  // The next line of standard error.
  std::string ErrorLine() {
    std::string line = NextLine(shim_.err(), err_, err_searched_, kPatienceMs);
    errors_ += line;
    return line;
  }
  // Whether standard error holds nothing more than what ErrorLine() has taken, at this moment.
  bool ErrorsSilent() {
    pollfd entry{.fd = shim_.err(), .events = POLLIN, .revents = 0};
    return err_.empty() && ::poll(&entry, 1, 0) == 0;
  }
  // Standard output and standard error to their ends, once the shim has ended.
  std::string RestOfOutput() {
    return std::exchange(out_, std::string()) + ReadAllFrom(shim_.out());
  }
  std::string AllErrors() {
    return errors_ + std::exchange(err_, std::string()) + ReadAllFrom(shim_.err());
  }

 private:
  static bool Fill(int fd, std::string& pending, int patience_ms = kPatienceMs) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, patience_ms) != 1) return false;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending.append(chunk, static_cast<size_t>(got));
    return true;
  }

  static std::string NextLine(int fd, std::string& pending, size_t& searched, int patience_ms) {
    size_t feed;
    while ((feed = pending.find('\n', searched)) == std::string::npos) {
      searched = pending.size();
      if (!Fill(fd, pending, patience_ms)) {
        searched = 0;
        return std::exchange(pending, std::string());
      }
    }
    searched = 0;
    std::string line = pending.substr(0, feed + 1);
    pending.erase(0, feed + 1);
    return line;
  }

  ShimProcess shim_;
  std::string out_;
  size_t out_searched_ = 0;
  std::string err_;
  size_t err_searched_ = 0;
  std::string errors_;
};

// Sends requests with the ids "probe-1", "probe-2", ... and reads each answer until one is the
// answer wanted. Every answer before it must be one of the shim's own errors: the start-up it
// tries again meets the browser's files as they come and go, and each failure says its own.
// Returns false when no answer is the one looked for.
bool AskUntil(ShimClient& client, const std::function<std::string(std::string_view id)>& request,
              const std::function<std::string(std::string_view id)>& wanted) {
  for (int n = 1; n <= 600; ++n) {
    const std::string id = Quoted("probe-" + std::to_string(n));
    if (!client.Send(request(id))) return false;
    const std::string answer = client.Line();
    if (answer == wanted(id)) return true;
    if (!IsShimErrorFor(answer, id)) {
      ADD_FAILURE() << "not one of the shim's errors: " << answer;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits, asking with `request`, until they are answered as they are while the browser
// is away with its record left behind.
bool AwaitStaleRecordAnswers(ShimClient& client,
                             const std::function<std::string(std::string_view id)>& request) {
  return AskUntil(client, request, [](std::string_view id) {
    return AwayAnswer(id, "BROWSER_NOT_RUNNING", "The Halvoren browser is not running.");
  });
}

std::vector<std::string> StandInArgs(const std::string& dir, std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), "--control-dir=" + dir);
  return extra;
}

std::string ShimDirArg(const std::string& dir) { return "--halvoren-control-dir=" + dir; }

// Waits until a shim whose first start-up found no browser is in its late wait: with no channel
// to read, it sleeps in poll() only there, between tries, with the client still unread.
bool AwaitLateWait(ShimProcess& shim) {
  for (int look = 0; look < kPatienceMs / 10; ++look) {
    if (shim.HasEnded()) return false;
    if (BlockedInPoll(shim.pid())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A session of the stateful era through a restart of the browser: what was in flight, what is
// asked while it is away, and the session going on with the new browser's tools.
TEST(Reconnect, SessionGoesOnThroughARestartOfTheBrowser) {
  const ScratchDir scratch;
  const std::string dir = scratch.Sub("cd");
  StandIn stand_in(StandInArgs(dir, {"--tools=5"}));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ShimClient client({ShimDirArg(dir), std::string(kReconnect)});
  std::string transcript;
  const auto line = [&] {
    std::string next = client.Line();
    transcript += next;
    return next;
  };

  ASSERT_TRUE(client.Send(kInitialize));
  EXPECT_EQ(line(), InitializeAnswer("1"));
  ASSERT_TRUE(client.Send(kInitialized));
  ASSERT_TRUE(client.Send(Request("2", "tools/list")));
  EXPECT_EQ(ToolCount(line(), "2"), 5u);

  // A long answer is coming when the browser goes, and another one waits behind it. Both
  // requests go in one write, which the shim takes in one read: the first bytes of the answer
  // show that both are past it.
  const std::string long_answer = GeneratedAnswer("3", kLongAnswerBytes);
  ASSERT_TRUE(client.Send(LongAnswerCall("3") + LongAnswerCall(R"("next")")));
  std::string cut_answer = client.Some();
  ASSERT_TRUE(long_answer.starts_with(cut_answer));
  stand_in.KillHard();
  // The cut line is ended, so that the client's reader takes the next line whole.
  cut_answer += line();
  EXPECT_LT(cut_answer.size(), long_answer.size());
  EXPECT_TRUE(cut_answer.ends_with("\n"));
  cut_answer.pop_back();
  EXPECT_TRUE(long_answer.starts_with(cut_answer)) << cut_answer.size() << " bytes came";
  EXPECT_EQ(line(), ClosedToolResult("3"));
  EXPECT_EQ(line(), ClosedToolResult(R"("next")"));
  EXPECT_EQ(client.ErrorLine(), kLostLine);

  // Away: the control record names the killed browser.
  EXPECT_TRUE(
      AwaitStaleRecordAnswers(client, [](std::string_view id) { return Request(id, "ping"); }));
  ASSERT_TRUE(client.Send(ToolCall("4", "echo", R"({"text":"away"})") +
                          R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                          R"("params":{"requestId":4}})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":"from-browser","result":{}})"
                          "\n" +
                          Request("5", "tools/list")));
  EXPECT_EQ(line(), ToolErrorResult("4", "The Halvoren browser is not running." +
                                             std::string(kReconnectsNote)));
  EXPECT_EQ(line(), AwayAnswer("5", "BROWSER_NOT_RUNNING", "The Halvoren browser is not running."));

  stand_in.StartAgain(StandInArgs(dir, {"--tools=7"}));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  EXPECT_EQ(line(), kToolsChanged);
  EXPECT_EQ(client.ErrorLine(), kBackLine);
  ASSERT_TRUE(client.Send(Request("6", "tools/list")));
  EXPECT_EQ(ToolCount(line(), "6"), 7u);
  ASSERT_TRUE(client.Send(ToolCall("7", "echo", R"({"text":"back"})")));
  EXPECT_EQ(line(), TextAnswer("7", "back"));

  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
  // The shim's own initialize and its answer stay between the shim and the browser.
  EXPECT_EQ(transcript.find("hv-reconnect-initialize"), std::string::npos);
}

// The stateless era has no session to open again: after the restart the next request simply
// works, and nothing is announced.
TEST(Reconnect, StatelessRequestsWorkAgainAfterARestart) {
  const ScratchDir scratch;
  const std::string dir = scratch.Sub("cd");
  StandIn stand_in(StandInArgs(dir, {"--tools=5"}));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ShimClient client({ShimDirArg(dir), std::string(kReconnect)});

  ASSERT_TRUE(client.Send(StatelessRequest(R"("discover-1")", "server/discover")));
  EXPECT_EQ(client.Line(), DiscoverAnswer(R"("discover-1")"));
  ASSERT_TRUE(client.Send(StatelessRequest("2", "tools/list")));
  EXPECT_EQ(ToolCount(client.Line(), "2"), 5u);

  stand_in.KillHard();
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  EXPECT_TRUE(AwaitStaleRecordAnswers(
      client, [](std::string_view id) { return StatelessRequest(id, "tools/list"); }));
  // A failed tool call, complete as every result of this revision.
  ASSERT_TRUE(client.Send(StatelessRequest(R"("call-away")", "tools/call",
                                           R"("name":"echo","arguments":{"text":"away"})")));
  EXPECT_EQ(client.Line(),
            R"({"id":"call-away","jsonrpc":"2.0","result":{"content":[{"text":"The Halvoren )"
            R"(browser is not running. The shim reconnects when the browser is back. Retry the )"
            R"(call in a moment.","type":"text"}],"isError":true,"resultType":"complete"}})"
            "\n");

  stand_in.StartAgain(StandInArgs(dir, {"--tools=7"}));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  EXPECT_EQ(client.ErrorLine(), kBackLine);
  ASSERT_TRUE(client.Send(StatelessRequest("3", "tools/list")));
  EXPECT_EQ(ToolCount(client.Line(), "3"), 7u);
  ASSERT_TRUE(client.Send(
      StatelessRequest("4", "tools/call", R"("name":"add","arguments":{"a":2,"b":3})")));
  EXPECT_EQ(client.Line(), StatelessTextAnswer("4", "5"));

  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
}

// A listen stream of the stateless era lives through the restart: the shim opens it again on
// the new channel, keeps the new acknowledgement to itself, and tells the stream that the tools
// may have changed.
TEST(Reconnect, AListenStreamHearsOfTheToolsAfterARestart) {
  const ScratchDir scratch;
  const std::string dir = scratch.Sub("cd");
  StandIn stand_in(StandInArgs(dir, {"--tools=5"}));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ShimClient client({ShimDirArg(dir), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(StatelessRequest(R"("listen:0")", "subscriptions/listen",
                                           R"("notifications":{"toolsListChanged":true})")));
  EXPECT_EQ(client.Line(),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"},)"
            R"("notifications":{"toolsListChanged":true}}})"
            "\n");

  stand_in.KillHard();
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  stand_in.StartAgain(StandInArgs(dir, {"--tools=7"}));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  EXPECT_EQ(client.Line(),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"}}})"
            "\n");
  EXPECT_EQ(client.ErrorLine(), kBackLine);
  ASSERT_TRUE(client.Send(StatelessRequest("1", "tools/list")));
  EXPECT_EQ(ToolCount(client.Line(), "1"), 7u);

  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
}

// A browser that comes back as another release, speaking another MCP version, cannot carry the
// session on: the shim ends and the client starts it again. The same version carries on.
TEST(Reconnect, AnotherProtocolVersionAfterTheRestartEndsTheRun) {
  const struct {
    std::string_view name;
    std::vector<std::string> restart;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"the same version",
       {},
       std::string(kToolsChanged),
       std::string(kLostLine) + std::string(kBackLine),
       0},
      {"another version",
       {"--initialize-protocol-version=2025-03-26"},
       "",
       std::string(kLostLine) + std::string(kOtherVersionLine),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string dir = scratch.Sub("cd");
    StandIn stand_in(StandInArgs(dir));
    ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
    ShimClient client({ShimDirArg(dir), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));

    stand_in.KillHard();
    EXPECT_EQ(client.ErrorLine(), kLostLine);
    stand_in.StartAgain(StandInArgs(dir, c.restart));
    ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
    if (c.status == 0) {
      EXPECT_EQ(client.Line(), c.out);
      client.shim().CloseIn();
      EXPECT_EQ(client.shim().Wait(), 0);
      EXPECT_EQ(client.RestOfOutput(), "");
    } else {
      // It ends by itself, with the client's input still open.
      EXPECT_EQ(client.shim().Wait(), c.status);
      EXPECT_EQ(client.RestOfOutput(), c.out);
    }
    EXPECT_EQ(client.AllErrors(), c.err);
  }
}

// A browser of the test's own on a control directory of its own, serving one connection after
// the other with the next script, from one listener: the shim finds it again at its first try.
class BrowserInTurns {
 public:
  BrowserInTurns() : listener_(ListenUnix(dir_.File("control.sock"))) {
    WriteFile(dir_.File("control.json"), RecordJson(dir_.File("control.sock"), ::getpid()));
    WriteFile(dir_.File("control.token"), "first-token");
  }
  ~BrowserInTurns() { Join(); }
  BrowserInTurns(const BrowserInTurns&) = delete;
  BrowserInTurns& operator=(const BrowserInTurns&) = delete;

  // Serves the connections to come, each with the next of `scripts`, in a thread of its own.
  void Serve(std::vector<std::function<void(int fd)>> scripts) {
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        pollfd entry{.fd = listener_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, kPatienceMs) != 1) return;
        const ScopedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;
        script(connection.get());
      }
    });
  }

  std::string ShimDirArg() const { return "--halvoren-control-dir=" + dir_.path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  TempDir dir_;
  ScopedFd listener_;
  std::thread thread_;
};

constexpr std::string_view kHelloReply = R"({"result":{}})";

// Reads the hello into `hello` and admits it.
bool Admit(int fd, std::string& hello) {
  return ReadLineFrom(fd, hello) && WriteString(fd, std::string(kHelloReply) + "\n");
}

// What the browser sees of the replay, byte for byte: the client's own initialize under the
// shim's id, after a hello with the token read afresh, then the client's notification, and only
// then what the client wrote meanwhile. The browser's lines before its answer reach the client;
// the answer does not.
TEST(Reconnect, TheReplayOpensTheSessionAgainBeforeAnythingElse) {
  // "params" comes first and holds an "id" of its own: only the message's id is the shim's.
  constexpr std::string_view kClientInitialize =
      R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"},"_meta":{"id":7}},"id":7})";
  constexpr std::string_view kReplayed =
      R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"},"_meta":{"id":7}},)"
      R"("id":"hv-reconnect-initialize"})";
  constexpr std::string_view kBrowserNotice =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"up"}})"
      "\n";
  constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
  const std::string first_answer =
      R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":"2025-06-18"}})"
      "\n";

  std::promise<void> replay_arrived;
  std::promise<void> client_wrote;
  std::shared_future<void> client_wrote_future = client_wrote.get_future().share();
  std::string first_hello, opening, notified, second_hello, replayed, then_first, then_second;
  BrowserInTurns browser;
  const std::string token_path = browser.File("control.token");
  browser.Serve({
      [&](int fd) {
        if (!Admit(fd, first_hello) || !ReadLineFrom(fd, opening) ||
            !WriteString(fd, first_answer) || !ReadLineFrom(fd, notified)) {
          return;
        }
        // The next start-up must read the token anew.
        WriteFile(token_path, "second-token");
      },
      [&](int fd) {
        const bool replay = Admit(fd, second_hello) && ReadLineFrom(fd, replayed);
        replay_arrived.set_value();
        if (!replay ||
            client_wrote_future.wait_for(std::chrono::milliseconds(kPatienceMs)) !=
                std::future_status::ready ||
            !WriteString(fd, std::string(kBrowserNotice) +
                                 R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize",)"
                                 R"("result":{"protocolVersion":"2025-06-18"}})"
                                 "\n") ||
            !ReadLineFrom(fd, then_first) || !ReadLineFrom(fd, then_second) ||
            !WriteString(fd, R"({"jsonrpc":"2.0","id":8,"result":{}})"
                             "\n")) {
          return;
        }
        ReadAllFrom(fd);
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(std::string(kClientInitialize) + "\n"));
  EXPECT_EQ(client.Line(), first_answer);
  ASSERT_TRUE(client.Send(kInitialized));
  EXPECT_EQ(replay_arrived.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)),
            std::future_status::ready);
  // The browser is not back before the session is.
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  EXPECT_TRUE(client.ErrorsSilent()) << "said before the replay was answered";
  // Written while the browser holds its answer to the replay back.
  const bool sent = client.Send(std::string(kPing) + "\n");
  client_wrote.set_value();
  ASSERT_TRUE(sent);
  EXPECT_EQ(client.Line(), kBrowserNotice);
  EXPECT_EQ(client.Line(), kToolsChanged);
  EXPECT_EQ(client.Line(), R"({"jsonrpc":"2.0","id":8,"result":{}})"
                           "\n");
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));

  EXPECT_EQ(first_hello + "\n",
            std::string(BuildSecretHelloLine(kRelayClientName, "first-token", "").view()));
  EXPECT_EQ(opening, kClientInitialize);
  EXPECT_EQ(notified + "\n", kInitialized);
  EXPECT_EQ(second_hello + "\n",
            std::string(BuildSecretHelloLine(kRelayClientName, "second-token", "").view()));
  EXPECT_EQ(replayed, kReplayed);
  EXPECT_EQ(then_first + "\n", kInitialized);
  EXPECT_EQ(then_second, kPing);
}

// A browser that takes the shim back and drops it before answering the replay is lost again, and
// the session was never back on it, so nothing is said of it: the replay goes to the next
// browser, and only then is the client told of new tools and the user that it is back.
TEST(Reconnect, ABrowserLostDuringTheReplayIsLostAgain) {
  const std::string answer = InitializeAnswer("1");
  const std::string replay_answer = InitializeAnswer(R"("hv-reconnect-initialize")");
  std::string hello, opening, notified, dropped_replay, replayed, then_notified, ping;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        if (Admit(fd, hello) && ReadLineFrom(fd, opening) && WriteString(fd, answer)) {
          ReadLineFrom(fd, notified);
        }
      },
      [&](int fd) {
        if (Admit(fd, hello)) ReadLineFrom(fd, dropped_replay);
      },
      [&](int fd) {
        if (!Admit(fd, hello) || !ReadLineFrom(fd, replayed) || !WriteString(fd, replay_answer) ||
            !ReadLineFrom(fd, then_notified) || !ReadLineFrom(fd, ping) ||
            !WriteString(fd, R"({"jsonrpc":"2.0","id":2,"result":{}})"
                             "\n")) {
          return;
        }
        ReadAllFrom(fd);
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(std::string(kInitialize)));
  EXPECT_EQ(client.Line(), answer);
  ASSERT_TRUE(client.Send(kInitialized));
  EXPECT_EQ(client.Line(), kToolsChanged);
  ASSERT_TRUE(client.Send(Request("2", "ping")));
  EXPECT_EQ(client.Line(), R"({"jsonrpc":"2.0","id":2,"result":{}})"
                           "\n");
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
  EXPECT_EQ(dropped_replay, replayed);
  EXPECT_EQ(then_notified + "\n", kInitialized);
}

// A browser whose process hangs still has its listener take connections, and then never answers
// the hello. A start-up meeting it is given up like an unanswered replay, and the client is read
// between two of them: a request sent while it is awaited is answered with one of the shim's
// errors, and the client's end of input ends the run.
TEST(Reconnect, ABrowserThatNeverAnswersTheHelloLeavesTheClientAnswered) {
  std::promise<void> released;
  std::shared_future<void> released_future = released.get_future().share();
  std::string hello, request, silent_hello;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        if (Admit(fd, hello)) ReadLineFrom(fd, request);
      },
      [&](int fd) {
        if (ReadLineFrom(fd, silent_hello)) {
          released_future.wait_for(std::chrono::milliseconds(kPatienceMs));
        }
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(Request("1", "tools/list")));
  EXPECT_EQ(client.Line(), AwayAnswer("1", "CHANNEL_UNREACHABLE",
                                      "The Halvoren browser closed the channel before answering."));
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  ASSERT_TRUE(client.Send(Request("2", "ping")));
  const std::string answer = client.Line();
  EXPECT_TRUE(IsShimErrorFor(answer, "2")) << answer;
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(kPatienceMs), 0);
  released.set_value();
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), kLostLine);
}

// A browser back but refusing the hello in words that quote the token: the reason each request
// is answered with while it is away, a tool call's result too, has [token] in their place.
TEST(Reconnect, ARefusalThatQuotesTheTokenIsRepeatedWithoutIt) {
  std::promise<void> refused;
  std::string hello, request, refused_hello;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        if (Admit(fd, hello)) ReadLineFrom(fd, request);
      },
      [&](int fd) {
        if (ReadLineFrom(fd, refused_hello)) {
          WriteString(fd, R"({"id":"hv-hello","error":{"message":"bad token first-token"}})"
                          "\n");
        }
        refused.set_value();
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(Request("1", "tools/list")));
  EXPECT_EQ(client.Line(), AwayAnswer("1", "CHANNEL_UNREACHABLE",
                                      "The Halvoren browser closed the channel before answering."));
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  // The attempt that met the refusal holds the client unread until it has taken it in.
  refused.get_future().wait();
  ASSERT_TRUE(client.Send(Request("2", "ping") + ToolCall("3", "browser_tabs", "{}")));
  EXPECT_EQ(client.Line(), AwayAnswer("2", "HELLO_FAILED", "hello failed: bad token [token]"));
  // Complete, as every result of the stateless era: the client never opened a session.
  EXPECT_EQ(client.Line(),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"hello failed: bad token )"
            R"([token] The shim reconnects when the browser is back. Retry the call in a )"
            R"(moment.","type":"text"}],"isError":true,"resultType":"complete"}})"
            "\n");
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(kPatienceMs), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), kLostLine);
  EXPECT_NE(refused_hello.find("first-token"), std::string::npos);
}

// The browser opens the session with the client and answers it.
bool OpenSession(int fd) {
  std::string line;
  return Admit(fd, line) && ReadLineFrom(fd, line) && WriteString(fd, InitializeAnswer("1"));
}

// The next browser takes the replay, answers it and reads on until the shim hangs up.
void AnswerTheReplay(int fd) {
  std::string line;
  if (Admit(fd, line) && ReadLineFrom(fd, line) &&
      WriteString(fd, InitializeAnswer(R"("hv-reconnect-initialize")"))) {
    ReadAllFrom(fd);
  }
}

// When the browser goes, the shim answers only the requests still waiting: not one the browser
// answered with its id spelt otherwise, nor one the client cancelled.
TEST(Reconnect, NoAnswerAfterTheLossForARequestAnsweredOrCancelled) {
  const struct {
    std::string_view name;
    std::string request;
    std::string cancel;
    std::string answer;
  } cases[] = {
      {"3000000000 answered as 3e+09", Request("3000000000", "ping"), "",
       R"({"jsonrpc":"2.0","id":3e+09,"result":{}})"
       "\n"},
      {"1e2 answered as 100", Request("1e2", "ping"), "",
       R"({"jsonrpc":"2.0","id":100,"result":{}})"
       "\n"},
      {"-0 answered as 0", Request("-0", "ping"), "",
       R"({"jsonrpc":"2.0","id":0,"result":{}})"
       "\n"},
      // A browser that reads ids into doubles writes back the nearest one, which JavaScript and
      // Python clients take for their id: so must the shim.
      {"100000000000058720256 answered as 1.0000000000005872e+20",
       Request("100000000000058720256", "ping"), "",
       R"({"jsonrpc":"2.0","id":1.0000000000005872e+20,"result":{}})"
       "\n"},
      {"cancelled, never answered", Request("5", "tools/list"),
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request, cancel;
    BrowserInTurns browser;
    browser.Serve({
        [&](int fd) {
          std::string notified;
          if (!OpenSession(fd) || !ReadLineFrom(fd, notified) || !ReadLineFrom(fd, request)) return;
          if (!c.cancel.empty() && !ReadLineFrom(fd, cancel)) return;
          WriteString(fd, c.answer);
        },
        AnswerTheReplay,
    });
    ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));
    ASSERT_TRUE(client.Send(c.request + c.cancel));
    // Whatever the shim says for the lost browser comes before its word that the session is back.
    const std::string expected = c.answer + std::string(kToolsChanged);
    std::string out;
    for (size_t lines = std::ranges::count(expected, '\n'); lines > 0; --lines) {
      out += client.Line();
    }
    EXPECT_EQ(out, expected);
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    browser.Join();
    EXPECT_EQ(client.RestOfOutput(), "");
    EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
    EXPECT_EQ(request + "\n", c.request);
    EXPECT_EQ(cancel.empty() ? "" : cancel + "\n", c.cancel);
  }
}

// The client's notifications/initialized, sent while the browser is away, still reaches the next
// browser, right after the replayed initialize.
TEST(Reconnect, AnInitializedSentWhileAwayFollowsTheReplay) {
  std::string replayed, then_notified;
  BrowserInTurns browser;
  const std::string record = browser.File("control.json");
  const std::string hidden = browser.File("control.json.away");
  browser.Serve({
      [&](int fd) {
        // Away until the test says otherwise.
        if (OpenSession(fd)) ::rename(record.c_str(), hidden.c_str());
      },
      [&](int fd) {
        std::string hello;
        if (!Admit(fd, hello) || !ReadLineFrom(fd, replayed) ||
            !WriteString(fd, InitializeAnswer(R"("hv-reconnect-initialize")")) ||
            !ReadLineFrom(fd, then_notified)) {
          return;
        }
        ReadAllFrom(fd);
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(kInitialize));
  EXPECT_EQ(client.Line(), InitializeAnswer("1"));
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  // The ping's answer shows the shim has read the notification before it.
  ASSERT_TRUE(client.Send(std::string(kInitialized) + Request("2", "ping")));
  const std::string away = client.Line();
  EXPECT_TRUE(IsShimErrorFor(away, "2")) << away;
  ASSERT_EQ(::rename(hidden.c_str(), record.c_str()), 0);
  EXPECT_EQ(client.Line(), kToolsChanged);
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(replayed,
            R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","method":"initialize","params":)"
            R"({"protocolVersion":"2025-06-18","capabilities":{},)"
            R"("clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(then_notified + "\n", kInitialized);
}

// A browser lost while the client's initialize has come but for its line feed: the opening was
// cut, so no session was opened and none is kept. A later line of another shape, passed to the
// next browser, is not taken for it either: the browser after that hears nothing but the hello,
// least of all that line with the shim's id spliced in where the opening's id was.
TEST(Reconnect, AnOpeningCutBeforeItsLineFeedLeavesNothingToReplay) {
  const std::string_view opening = kInitialize.substr(0, kInitialize.size() - 1);
  constexpr std::string_view kPing = R"({"id":2,"jsonrpc":"2.0","method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":2,"result":{}})"
                           "\n";
  std::promise<void> second_in, third_in;
  std::string taken, ping, replayed;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        std::string hello;
        if (!Admit(fd, hello)) return;
        char chunk[4096];
        while (taken.size() < opening.size()) {
          pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
          if (::poll(&entry, 1, kPatienceMs) != 1) return;
          const ssize_t got = ::read(fd, chunk, sizeof chunk);
          if (got <= 0) return;
          taken.append(chunk, static_cast<size_t>(got));
        }
      },
      [&](int fd) {
        std::string hello;
        const bool admit = Admit(fd, hello);
        second_in.set_value();
        if (admit && ReadLineFrom(fd, ping)) WriteString(fd, pong);
      },
      [&](int fd) {
        std::string hello;
        const bool admit = Admit(fd, hello);
        third_in.set_value();
        if (admit) replayed = ReadAllFrom(fd);
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(opening));
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  ASSERT_TRUE(client.Send("\n"));
  EXPECT_EQ(client.Line(), AwayAnswer("1", "CHANNEL_UNREACHABLE",
                                      "The Halvoren browser closed the channel before answering."));
  ASSERT_EQ(second_in.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)),
            std::future_status::ready);
  ASSERT_TRUE(client.Send(std::string(kPing) + "\n"));
  EXPECT_EQ(client.Line(), pong);
  ASSERT_EQ(third_in.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)),
            std::future_status::ready);
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine) +
                                    std::string(kLostLine) + std::string(kBackLine));
  EXPECT_EQ(taken, opening);
  EXPECT_EQ(ping, kPing);
  EXPECT_EQ(replayed, "");
}

// In the stateless era the browser that comes back hears nothing from the shim: the first line
// after the hello is the client's next request.
TEST(Reconnect, NothingIsReplayedInTheStatelessEra) {
  const std::string discover = StatelessRequest(R"("d")", "server/discover");
  const std::string listing = StatelessRequest(R"("after")", "tools/list");
  const std::string discovered = R"({"jsonrpc":"2.0","id":"d","result":{}})"
                                 "\n";
  const std::string listed = R"({"jsonrpc":"2.0","id":"after","result":{"tools":[]}})"
                             "\n";
  std::string first_hello, first_line, second_hello, second_line;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        if (Admit(fd, first_hello) && ReadLineFrom(fd, first_line)) WriteString(fd, discovered);
      },
      [&](int fd) {
        if (Admit(fd, second_hello) && ReadLineFrom(fd, second_line) && WriteString(fd, listed)) {
          ReadAllFrom(fd);
        }
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(discover));
  EXPECT_EQ(client.Line(), discovered);
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  EXPECT_EQ(client.ErrorLine(), kBackLine);
  ASSERT_TRUE(client.Send(listing));
  EXPECT_EQ(client.Line(), listed);
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
  EXPECT_EQ(first_line + "\n", discover);
  EXPECT_EQ(second_hello + "\n",
            std::string(BuildSecretHelloLine(kRelayClientName, "first-token", "").view()));
  EXPECT_EQ(second_line + "\n", listing);
}

// A client started a moment before the browser: what it wrote waits, and passes as if the
// browser had been there all along.
TEST(Reconnect, ABrowserThatComesSoonAfterTheClientGetsItsRequests) {
  const ScratchDir scratch;
  const std::string dir = scratch.Sub("cd");
  // The browser is started first with its record out of sight, so that its coming is one rename:
  // however long a loaded machine takes to start it, it comes well within the late wait.
  StandIn stand_in(StandInArgs(dir));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  const std::string record = dir + "/control.json";
  const std::string hidden = dir + "/control.json.later";
  ASSERT_EQ(::rename(record.c_str(), hidden.c_str()), 0);
  ShimClient client({ShimDirArg(dir), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized) +
                          Request("2", "tools/list")));
  ASSERT_TRUE(AwaitLateWait(client.shim()));
  ASSERT_EQ(::rename(hidden.c_str(), record.c_str()), 0);
  EXPECT_EQ(client.Line(), InitializeAnswer("1"));
  EXPECT_EQ(ToolCount(client.Line(), "2"), 23u);
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), "");
}

// A browser that has not come by the time the client gives up waiting: the client is answered,
// and served once the browser is there, in either era.
TEST(Reconnect, ABrowserThatComesLateServesTheRequestsAfterIt) {
  const ScratchDir scratch;
  const std::string dir = scratch.Sub("cd");
  ShimClient client({ShimDirArg(dir), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized) +
                          StatelessRequest("2", "server/discover")));
  constexpr std::string_view kNoRecord = "The Halvoren browser is not running (no control.json).";
  EXPECT_EQ(client.Line(), AwayAnswer("1", "BROWSER_NOT_RUNNING", kNoRecord));
  EXPECT_EQ(client.Line(), AwayAnswer("2", "BROWSER_NOT_RUNNING", kNoRecord));
  EXPECT_EQ(client.ErrorLine(), kNoRecordLine);
  ASSERT_TRUE(client.Send(Request("3", "ping")));
  EXPECT_EQ(client.Line(), AwayAnswer("3", "BROWSER_NOT_RUNNING", kNoRecord));

  StandIn stand_in(StandInArgs(dir));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  EXPECT_EQ(client.ErrorLine(), kBackLine);
  ASSERT_TRUE(client.Send(StatelessRequest("4", "server/discover")));
  EXPECT_EQ(client.Line(), DiscoverAnswer("4"));
  // The client tries its session again.
  ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized) +
                          Request("5", "tools/list")));
  EXPECT_EQ(client.Line(), InitializeAnswer("1"));
  EXPECT_EQ(ToolCount(client.Line(), "5"), 23u);
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kNoRecordLine) + std::string(kBackLine));
}

// Failures that waiting cannot mend end the run with the switch as without it, and check mode
// does not wait for a browser at all.
TEST(Reconnect, FailuresThatWaitingCannotMendAreUnchanged) {
  const std::string opening = StatelessRequest("0", "server/discover") + std::string(kInitialized) +
                              R"({"jsonrpc":"2.0","id":"init-1","method":"initialize","params":{}})"
                              "\n";
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>(const TempDir&)> prepare;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  std::vector<Case> cases;
  for (const FailingStart& start : FailingStarts()) {
    if (start.may_pass) continue;
    cases.push_back({std::string(start.name),
                     start.prepare,
                     {},
                     ErrorAnswer("0", start.code, start.answer_message) +
                         ErrorAnswer(R"("init-1")", start.code, start.answer_message),
                     "halvoren_mcp_shim: " + std::string(start.message) + "\n",
                     1});
  }
  cases.push_back(
      {"check mode without a browser",
       [](const TempDir&) { return nullptr; },
       {"--halvoren-check"},
       R"({"error":"BROWSER_NOT_RUNNING","message":"The Halvoren browser is not running (no )"
       R"(control.json).","ok":false})"
       "\n",
       std::string(kNoRecordLine),
       2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool with_switch : {false, true}) {
      SCOPED_TRACE(with_switch ? "with the switch" : "without it");
      const TempDir dir;
      const std::shared_ptr<void> browser = c.prepare(dir);
      std::vector<std::string> args = c.args;
      args.push_back("--halvoren-control-dir=" + dir.path());
      if (with_switch) args.emplace_back(kReconnect);
      const ShimResult result = RunShim({.args = args, .stdin_bytes = opening});
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.status, c.status);
    }
  }
}

// The ends of a run: without the switch a browser that goes ends the relay with 0 as it always
// has, with nothing for what was in flight; with it, a client that leaves while the browser is
// away ends the run with 0 too.
TEST(Reconnect, RunsEndWithZeroWhenEitherSideIsDone) {
  const struct {
    std::string_view name;
    bool with_switch;
    // What follows the part of the answer that came.
    std::string after_cut;
    std::string err;
  } cases[] = {
      {"without the switch", false, "", ""},
      {"with it, the client leaving while the browser is away", true, "\n" + ClosedToolResult("2"),
       std::string(kLostLine)},
  };
  const std::string long_answer = GeneratedAnswer("2", kLongAnswerBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string dir = scratch.Sub("cd");
    StandIn stand_in(StandInArgs(dir));
    ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
    std::vector<std::string> args = {ShimDirArg(dir)};
    if (c.with_switch) args.emplace_back(kReconnect);
    ShimClient client(args);
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));
    ASSERT_TRUE(client.Send(LongAnswerCall("2")));
    std::string out = client.Some();
    stand_in.KillHard();
    if (c.with_switch) {
      out += client.Line();
      out += client.Line();
      EXPECT_EQ(client.ErrorLine(), kLostLine);
      client.shim().CloseIn();
    }
    out += client.RestOfOutput();
    EXPECT_EQ(client.shim().Wait(), 0);
    const size_t cut = std::min(out.find('\n'), out.size());
    EXPECT_LT(cut, long_answer.size());
    EXPECT_TRUE(long_answer.starts_with(out.substr(0, cut))) << cut << " bytes came";
    EXPECT_TRUE(out.substr(cut) == c.after_cut) << out.substr(cut, 300);
    EXPECT_EQ(client.AllErrors(), c.err);
  }
}

// A message of 16 MiB from the browser passes whole with the switch, while the shim's memory
// stays where the plain relay's does: it follows the message as it streams past, it does not
// keep it. (Not more: making and reading the message costs the stand-in and the test seconds of
// CPU per 16 MiB, and on a loaded machine the answer must still come well inside the patience.)
TEST(Reconnect, AHugeMessagePassesWithoutBeingKept) {
  constexpr size_t kHugeBytes = 16 << 20;
  const std::string expected = GeneratedAnswer("1", kHugeBytes);
  long peak_kib[2] = {-1, -1};
  for (const bool with_switch : {false, true}) {
    SCOPED_TRACE(with_switch ? "with the switch" : "without it");
    const ScratchDir scratch;
    const std::string dir = scratch.Sub("cd");
    StandIn stand_in(StandInArgs(dir));
    ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
    std::vector<std::string> args = {ShimDirArg(dir)};
    if (with_switch) args.emplace_back(kReconnect);
    ShimClient client(args);
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized) +
                            ToolCall("1", "generate_text", R"({"size":16777216})")));
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));
    const std::string huge = client.Line();
    EXPECT_EQ(huge.size(), expected.size());
    EXPECT_TRUE(huge == expected);
    peak_kib[with_switch] = PeakResidentKiB(client.shim().pid());
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    EXPECT_EQ(client.AllErrors(), "");
  }
  ASSERT_GT(peak_kib[0], 0);
  // A shim that kept the message would be 16 MiB above the plain relay.
  EXPECT_LT(peak_kib[1], peak_kib[0] + 4096)
      << "KiB at peak with the switch; " << peak_kib[0] << " KiB without it";
}

// While the browser is away, a client line that has only partly come keeps the shim waiting in
// poll, not busy; once whole, it is answered with the reason the browser is away.
TEST(Reconnect, AHalfWrittenLineWhileTheBrowserIsAwayIsAwaitedWithoutSpinning) {
  const ScratchDir scratch;
  const std::string dir = scratch.Sub("cd");
  StandIn stand_in(StandInArgs(dir));
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ShimClient client({ShimDirArg(dir), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(StatelessRequest("1", "server/discover")));
  EXPECT_EQ(client.Line(), DiscoverAnswer("1"));
  stand_in.KillHard();
  EXPECT_EQ(client.ErrorLine(), kLostLine);

  const std::string ping = Request("2", "ping");
  ASSERT_TRUE(client.Send(ping.substr(0, 10)));
  const long before = CpuTicks(client.shim().pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = CpuTicks(client.shim().pid()) - before;
  ASSERT_TRUE(client.Send(ping.substr(10)));
  EXPECT_EQ(client.Line(),
            AwayAnswer("2", "BROWSER_NOT_RUNNING", "The Halvoren browser is not running."));
  ASSERT_GE(before, 0);
  // A spin detector, not a speed test: waiting in poll takes next to nothing, spinning the
  // whole second.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << "clock ticks used in one second";

  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), kLostLine);
}

// A browser that admits the shim and hangs up at once, every time: each try succeeds as far as
// the hello, and still the tries are spaced as for a browser that is not there at all.
TEST(Reconnect, ABrowserThatHangsUpAfterEachHelloIsTriedWithBackOff) {
  const TempDir dir;
  const ScopedFd listener(ListenUnix(dir.File("control.sock")));
  ASSERT_TRUE(listener.valid());
  WriteFile(dir.File("control.json"), RecordJson(dir.File("control.sock"), ::getpid()));
  WriteFile(dir.File("control.token"), "secret-token");
  std::atomic<int> hellos = 0;
  std::atomic<bool> done = false;
  std::thread browser([&] {
    while (!done) {
      pollfd entry{.fd = listener.get(), .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, 50) != 1) continue;
      const ScopedFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string hello;
      if (connection.valid() && ReadLineFrom(connection.get(), hello, 1000) &&
          WriteString(connection.get(), std::string(kHelloReply) + "\n")) {
        ++hellos;
      }
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ShimClient client({"--halvoren-control-dir=" + dir.path(), std::string(kReconnect)});
  // Tries enough for the spacing to show; a slow machine only makes them later.
  constexpr int kTries = 5;
  const timespec tick = {.tv_sec = 0, .tv_nsec = 10'000'000};
  while (hellos < kTries &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kPatienceMs)) {
    ::nanosleep(&tick, nullptr);
  }
  const int counted = hellos;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(kPatienceMs), 0);
  done = true;
  browser.join();
  // The most tries that fit in what the test saw elapse: the first, one at once when it is
  // lost, and each next one at least the back-off later (100 ms doubling to a second); without
  // back-off, hundreds.
  int most = 2;
  for (int64_t gap = kFirstRetryMs, sum = gap; sum <= elapsed;
       gap = std::min<int64_t>(2 * gap, kMaxRetryMs), sum += gap) {
    ++most;
  }
  EXPECT_GE(counted, kTries);
  EXPECT_LE(counted, most) << "in " << elapsed << " ms";
  std::istringstream errors(client.AllErrors());
  int lines = 0;
  for (std::string line; std::getline(errors, line); ++lines) {
    EXPECT_TRUE(line + "\n" == kLostLine || line + "\n" == kBackLine) << line;
  }
  EXPECT_LE(lines, 2 * hellos + 1);
}

// A new browser that takes the shim back and never answers the replayed initialize does not
// hold the session up: a request sent meanwhile is answered as while the browser is away.
TEST(Reconnect, AReplayThatGoesUnansweredCountsAsTheBrowserAway) {
  std::promise<void> replay_arrived;
  std::promise<void> test_over;
  std::shared_future<void> test_over_future = test_over.get_future().share();
  std::string hello, opening, notified, replayed;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        if (Admit(fd, hello) && ReadLineFrom(fd, opening) &&
            WriteString(fd, InitializeAnswer("1"))) {
          ReadLineFrom(fd, notified);
        }
      },
      [&](int fd) {
        if (Admit(fd, hello)) ReadLineFrom(fd, replayed);
        replay_arrived.set_value();
        test_over_future.wait_for(std::chrono::milliseconds(kPatienceMs));
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(kInitialize));
  EXPECT_EQ(client.Line(), InitializeAnswer("1"));
  ASSERT_TRUE(client.Send(kInitialized));
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  ASSERT_EQ(replay_arrived.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)),
            std::future_status::ready);
  // Should the shim give this browser up, it finds none other.
  ::unlink(browser.File("control.json").c_str());
  ASSERT_TRUE(client.Send(Request("2", "ping")));
  // Seconds, where a stalled session leaves the request unanswered for good.
  const std::string answer = client.Line(5000);
  // The browser that kept silent, or the next try, which finds none.
  EXPECT_TRUE(answer == AwayAnswer("2", "MCP_FAILED", "The browser did not answer initialize.") ||
              answer == AwayAnswer("2", "BROWSER_NOT_RUNNING",
                                   "The Halvoren browser is not running (no control.json)."))
      << answer;
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  test_over.set_value();
  browser.Join();
  EXPECT_NE(replayed.find(R"("id":"hv-reconnect-initialize")"), std::string::npos) << replayed;
}

// The browser sends a long answer whole and hangs up; the client's next request, written after
// that, cannot go out. The answer still reaches the client whole, and only the request that could
// not go out is answered by the shim.
TEST(Reconnect, AnAnswerSentBeforeTheBrowserHungUpArrivesWholeThoughTheNextWriteFails) {
  const std::string answer = GeneratedAnswer("1", 300 << 10);
  std::promise<void> hung_up;
  FakeBrowserDir dir(AnswerOnceAndHangUp(answer, hung_up));
  ShimClient client({dir.ControlDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(ToolCall("1", "generate_text", R"({"size":307200})")));
  // The client reads slowly until the browser has hung up, then nothing: the answer piles up on
  // the channel and waits there while the next request is written.
  const std::future<void> hung_up_future = hung_up.get_future();
  std::string out = ReadSlowlyUntil(client.shim().out(), hung_up_future);
  ASSERT_EQ(hung_up_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The browser is gone for good: tries to find it again fail at once.
  ::unlink(dir.File("control.json").c_str());
  ASSERT_TRUE(client.Send(Request("2", "ping")));
  out += client.Line();
  EXPECT_EQ(out.size(), answer.size());
  EXPECT_TRUE(out == answer);
  // Lost on its way, or answered as while away once the shim has looked for a browser in vain.
  const std::string next = client.Line();
  EXPECT_TRUE(next == AwayAnswer("2", "CHANNEL_UNREACHABLE",
                                 "The Halvoren browser closed the channel before answering.") ||
              next == AwayAnswer("2", "BROWSER_NOT_RUNNING",
                                 "The Halvoren browser is not running (no control.json)."))
      << next.substr(0, 300);
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  dir.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), kLostLine);
}

// The client's input ending while the shim still waits for a browser that has not come ends the
// run as without the switch: nobody is left to wait for it. That it ends at once, not when the
// wait is over, the session machine's own test shows on its clock.
TEST(Reconnect, EndOfInputDuringTheLateWaitEndsTheRunAsWithoutTheSwitch) {
  for (const std::string& input : {std::string(), Request("1", "ping")}) {
    SCOPED_TRACE("input " + input);
    const TempDir dir;
    const ShimResult without = RunShim({.args = {ShimDirArg(dir.path())}, .stdin_bytes = input});
    ShimClient client({ShimDirArg(dir.path()), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(input));
    // The input ends only once the shim waits for the browser, so it ends during the wait.
    ASSERT_TRUE(AwaitLateWait(client.shim()));
    client.shim().CloseIn();
    EXPECT_EQ(without.status, 2);
    EXPECT_EQ(without.err, kNoRecordLine);
    EXPECT_EQ(client.shim().Wait(), without.status);
    EXPECT_EQ(client.RestOfOutput(), without.out);
    EXPECT_EQ(client.AllErrors(), without.err);
  }
}

// A browser of the test's own on the control directory `dir` (made if missing): a record of this
// process, a token and a listener. It serves every connection with `script`, one after the
// other, until it goes, which removes what it published, as a browser on its way out does.
class BrowserLoop {
 public:
  BrowserLoop(const std::string& dir, std::function<void(int fd)> script) : dir_(dir) {
    ::mkdir(dir.c_str(), 0700);
    WriteFile(File("control.json"), RecordJson(File("control.sock"), ::getpid()));
    WriteFile(File("control.token"), "loop-token");
    listener_ = ScopedFd(ListenUnix(File("control.sock")));
    thread_ = std::thread([this, script = std::move(script)] {
      for (;;) {
        // Going shuts the listener down, which ends the wait.
        const ScopedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;
        script(connection.get());
        const std::lock_guard lock(mutex_);
        ++served_;
        served_changed_.notify_all();
      }
    });
  }
  ~BrowserLoop() { Go(); }
  BrowserLoop(const BrowserLoop&) = delete;
  BrowserLoop& operator=(const BrowserLoop&) = delete;

  // Whether `count` connections have been served, waiting for them as long as a fault may take.
  bool AwaitServed(int count) {
    std::unique_lock lock(mutex_);
    return served_changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                    [&] { return served_ >= count; });
  }
  void Go() {
    if (!thread_.joinable()) return;
    for (const char* name : {"control.json", "control.token", "control.sock"}) {
      ::unlink(File(name).c_str());
    }
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    listener_.Reset();
  }

 private:
  std::string File(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
  ScopedFd listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable served_changed_;
  int served_ = 0;
};

// A client started while the browser restarts: the going browser's socket still takes
// connections and closes them during the hello, or refuses them, or its record is left behind
// naming a process that has gone, or the control directory is not there yet. The shim waits for
// the next browser as for a late one, and the client's requests, written at once, pass as if the
// browser had been there all along.
TEST(Reconnect, AClientStartedWhileTheBrowserRestartsIsServedByTheNextOne) {
  const struct {
    std::string_view name;
    // Leaves the control directory as the going browser does; returns what clears the way for
    // the next browser once the shim has met it.
    std::function<std::function<void()>(const std::string& dir)> going;
  } cases[] = {
      {"a socket that closes the connection during the hello",
       [](const std::string& dir) -> std::function<void()> {
         auto going = std::make_shared<BrowserLoop>(dir, [](int fd) {
           std::string hello;
           ReadLineFrom(fd, hello);
         });
         // Two hellos dropped: the shim has tried again rather than ended.
         return [going] {
           EXPECT_TRUE(going->AwaitServed(2));
           going->Go();
         };
       }},
      {"a socket that refuses the connection",
       [](const std::string& dir) -> std::function<void()> {
         ::mkdir(dir.c_str(), 0700);
         const std::string record = dir + "/control.json";
         WriteFile(record, RecordJson(dir + "/control.sock", ::getpid()));
         WriteFile(dir + "/control.token", "t");
         ::close(ListenUnix(dir + "/control.sock"));
         return [record] { ::unlink(record.c_str()); };
       }},
      {"a record whose process has gone",
       [](const std::string& dir) -> std::function<void()> {
         ::mkdir(dir.c_str(), 0700);
         WriteFile(dir + "/control.json", RecordJson(dir + "/control.sock", kDeadPid));
         return [] {};
       }},
      {"no control directory", [](const std::string&) -> std::function<void()> { return [] {}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string dir = scratch.Sub("cd");
    const std::function<void()> clear_the_way = c.going(dir);
    ShimClient client({ShimDirArg(dir), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized) +
                            Request("2", "tools/list")));
    clear_the_way();
    StandIn stand_in(StandInArgs(dir));
    ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));
    EXPECT_EQ(ToolCount(client.Line(), "2"), 23u);
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    EXPECT_EQ(client.RestOfOutput(), "");
    EXPECT_EQ(client.AllErrors(), "");
  }
}

// Every failure of the start-up that a browser starting or going makes is waited out as long as
// a late browser is, then said once, and the client's requests are answered with it until a
// browser comes. So is a browser that takes the connection and never answers the hello: the
// first start-up gives it up within the late wait, which has then run out. The shims start
// together, so that their waits overlap.
TEST(Reconnect, EveryFailureThatMayPassByItselfIsWaitedOut) {
  const FailingStart hung = {
      "hello never answered",
      [](const TempDir& dir) -> std::shared_ptr<void> {
        WriteFile(dir.File("control.json"), RecordJson(dir.File("control.sock"), ::getpid()));
        WriteFile(dir.File("control.token"), "t");
        // Until the shim hangs up.
        return std::make_shared<ScriptedBrowser>(dir.File("control.sock"), [](int fd) {
          std::string hello;
          if (ReadLineFrom(fd, hello)) ReadAllFrom(fd, kPatienceMs);
        });
      },
      "HELLO_FAILED",
      "The browser closed the connection during hello.",
      "The browser closed the connection during hello.",
      1,
      true};
  struct Run {
    const FailingStart* start;
    std::unique_ptr<TempDir> dir;
    std::shared_ptr<void> browser;
    std::unique_ptr<ShimClient> client;
  };
  std::vector<Run> runs;
  std::vector<const FailingStart*> starts = {&hung};
  for (const FailingStart& start : FailingStarts()) starts.push_back(&start);
  for (const FailingStart* start : starts) {
    if (!start->may_pass) continue;
    Run run{.start = start, .dir = std::make_unique<TempDir>(), .browser = {}, .client = {}};
    run.browser = start->prepare(*run.dir);
    run.client = std::make_unique<ShimClient>(
        std::vector<std::string>{ShimDirArg(run.dir->path()), std::string(kReconnect)});
    EXPECT_TRUE(run.client->Send(Request("1", "ping")));
    runs.push_back(std::move(run));
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.start->name);
    EXPECT_EQ(run.client->Line(), AwayAnswer("1", run.start->code, run.start->answer_message));
    const std::string said = "halvoren_mcp_shim: " + std::string(run.start->message) + "\n";
    EXPECT_EQ(run.client->ErrorLine(), said);
    run.client->shim().CloseIn();
    EXPECT_EQ(run.client->shim().Wait(), 0);
    EXPECT_EQ(run.client->RestOfOutput(), "");
    EXPECT_EQ(run.client->AllErrors(), said);
  }
}

// A tools/call of 2 MiB whose id comes last, as the TypeScript SDK writes it (after the params):
// the shim answers it as a short one, whether it was sent while the browser was away or the
// browser went after reading a part of it.
TEST(Reconnect, ALongRequestWhoseIdComesLastIsAnsweredAsAShortOne) {
  const std::string call = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo",)"
                           R"("arguments":{"text":")" +
                           std::string(2 << 20, 'a') + R"("}},"id":9})" + "\n";
  // Once what a going browser said has been read, each try finds no browser.
  const std::string no_record =
      "The Halvoren browser is not running (no control.json)." + std::string(kReconnectsNote);
  const std::string closed =
      "The Halvoren browser closed the channel." + std::string(kReconnectsNote);
  const struct {
    std::string_view name;
    // How much of the call the browser reads before it goes; none: it goes before the call.
    size_t read_before_going;
    // The answers the call may get: the loss, or the try after it, may come first.
    std::vector<std::string> answers;
  } cases[] = {
      {"sent while away", 0, {ToolErrorResult("9", no_record)}},
      {"cut by the loss", 3 << 19, {ToolErrorResult("9", closed), ToolErrorResult("9", no_record)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string taken;
    std::unique_ptr<FakeBrowserDir> browser;
    browser = std::make_unique<FakeBrowserDir>([&](int fd) {
      std::string notified;
      if (!OpenSession(fd) || !ReadLineFrom(fd, notified)) return;
      char chunk[65536];
      while (taken.size() < c.read_before_going) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, kPatienceMs) != 1) return;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return;
        taken.append(chunk, static_cast<size_t>(got));
      }
      ::unlink(browser->File("control.json").c_str());
    });
    ShimClient client({browser->ControlDirArg(), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));
    if (c.read_before_going == 0) {
      EXPECT_EQ(client.ErrorLine(), kLostLine);
      EXPECT_TRUE(AskUntil(
          client, [](std::string_view id) { return Request(id, "ping"); },
          [](std::string_view id) {
            return AwayAnswer(id, "BROWSER_NOT_RUNNING",
                              "The Halvoren browser is not running (no control.json).");
          }));
    }
    ASSERT_TRUE(client.Send(call));
    const std::string answer = client.Line();
    EXPECT_NE(std::ranges::find(c.answers, answer), c.answers.end()) << answer.substr(0, 300);
    // Answered once: the next request's answer comes next.
    ASSERT_TRUE(client.Send(Request("10", "ping")));
    const std::string next = client.Line();
    EXPECT_TRUE(IsShimErrorFor(next, "10")) << next.substr(0, 300);
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    browser->Join();
    EXPECT_EQ(client.RestOfOutput(), "");
    EXPECT_EQ(client.AllErrors(), kLostLine);
    EXPECT_TRUE(call.starts_with(taken)) << taken.size() << " bytes taken";
  }
}

// A session's second initialize replaces the opening the shim replays only once the browser has
// taken it: one the browser refused leaves the first opening in place, with the client's
// notifications/initialized after it; one it took is the opening from then on, and the
// initialized sent for the first is not the second's.
TEST(Reconnect, ASecondInitializeIsTheOpeningOnlyOnceTheBrowserTookIt) {
  const std::string second = R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":)"
                             R"({"protocolVersion":"2099-01-01","capabilities":{},)"
                             R"("clientInfo":{"name":"t","version":"2"}}})"
                             "\n";
  const std::string replayed_first =
      R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","method":"initialize","params":)"
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::string replayed_second =
      R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","method":"initialize","params":)"
      R"({"protocolVersion":"2099-01-01","capabilities":{},"clientInfo":{"name":"t","version":"2"}}})";
  const std::string ping = Request("3", "ping");
  const std::string pong = R"({"jsonrpc":"2.0","id":3,"result":{}})"
                           "\n";
  const struct {
    std::string_view name;
    std::string answer;
    std::string replayed;
    // The line the next browser reads after it has answered the replay.
    std::string after;
  } cases[] = {
      {"refused",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unsupported protocol version"}})"
       "\n",
       replayed_first, std::string(kInitialized)},
      {"taken", InitializeAnswer("2"), replayed_second, ping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string replayed, after;
    BrowserInTurns browser;
    browser.Serve({
        [&](int fd) {
          std::string notified, again;
          if (OpenSession(fd) && ReadLineFrom(fd, notified) && ReadLineFrom(fd, again)) {
            WriteString(fd, c.answer);
          }
        },
        [&](int fd) {
          std::string hello;
          if (!Admit(fd, hello) || !ReadLineFrom(fd, replayed) ||
              !WriteString(fd, InitializeAnswer(R"("hv-reconnect-initialize")")) ||
              !ReadLineFrom(fd, after)) {
            return;
          }
          std::string next = after;
          if (after + "\n" == kInitialized && !ReadLineFrom(fd, next)) return;
          if (next + "\n" == ping) WriteString(fd, pong);
          ReadAllFrom(fd);
        },
    });
    ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));
    ASSERT_TRUE(client.Send(second));
    EXPECT_EQ(client.Line(), c.answer);
    EXPECT_EQ(client.ErrorLine(), kLostLine);
    EXPECT_EQ(client.Line(), kToolsChanged);
    EXPECT_EQ(client.ErrorLine(), kBackLine);
    ASSERT_TRUE(client.Send(ping));
    EXPECT_EQ(client.Line(), pong);
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    browser.Join();
    EXPECT_EQ(client.RestOfOutput(), "");
    EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
    EXPECT_EQ(replayed, c.replayed);
    EXPECT_EQ(after + "\n", c.after);
  }
}

// The browser's requests to the client are the browser's own, per channel: those the client
// has not answered when the browser goes are cancelled, and an answer of the client's to one of
// them never reaches the next browser, though it asks its own question under the same id. The
// client's answer to the new question does.
TEST(Reconnect, AnAnswerToTheLostBrowsersRequestNeverReachesTheNextOne) {
  const std::string sampling =
      R"({"jsonrpc":"2.0","id":0,"method":"sampling/createMessage","params":{"messages":[],)"
      R"("maxTokens":10}})"
      "\n";
  const std::string roots = R"({"jsonrpc":"2.0","id":"r","method":"roots/list"})"
                            "\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                           "\n";
  const std::string pong = R"({"jsonrpc":"2.0","id":2,"result":{}})"
                           "\n";
  const std::string question =
      R"({"jsonrpc":"2.0","id":0,"method":"elicitation/create","params":)"
      R"({"message":"Clear all cookies?","requestedSchema":{"type":"object","properties":{}}}})"
      "\n";
  const std::string accept = R"({"jsonrpc":"2.0","id":0,"result":{"action":"accept"}})"
                             "\n";
  const std::string decline = R"({"jsonrpc":"2.0","id":0,"result":{"action":"decline"}})"
                              "\n";
  // The next browser asks its question once the client has answered the first one: a late
  // answer must not be taken for the answer to the new question, whichever the shim reads first
  // (it holds the new question at most kReplayWaitMs for it, a bound a loaded machine might pass).
  std::promise<void> answered_late;
  std::shared_future<void> answered_late_future = answered_late.get_future().share();
  std::string answered, next_answer;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        std::string notified;
        if (OpenSession(fd) && ReadLineFrom(fd, notified) &&
            WriteString(fd, sampling + roots + ping)) {
          ReadLineFrom(fd, answered);
        }
      },
      [&](int fd) {
        std::string hello, replayed, notified;
        if (Admit(fd, hello) && ReadLineFrom(fd, replayed) &&
            WriteString(fd, InitializeAnswer(R"("hv-reconnect-initialize")")) &&
            ReadLineFrom(fd, notified) &&
            answered_late_future.wait_for(std::chrono::milliseconds(kPatienceMs)) ==
                std::future_status::ready &&
            WriteString(fd, question) && ReadLineFrom(fd, next_answer)) {
          ReadAllFrom(fd);
        }
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
  EXPECT_EQ(client.Line(), InitializeAnswer("1"));
  EXPECT_EQ(client.Line(), sampling);
  EXPECT_EQ(client.Line(), roots);
  EXPECT_EQ(client.Line(), ping);
  ASSERT_TRUE(client.Send(pong));
  // Only the questions left open are cancelled, each with the id the browser gave it.
  EXPECT_EQ(client.Line(), Cancelled("0"));
  EXPECT_EQ(client.Line(), Cancelled(R"("r")"));
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  EXPECT_EQ(client.Line(), kToolsChanged);
  EXPECT_EQ(client.ErrorLine(), kBackLine);
  const bool sent = client.Send(accept);
  answered_late.set_value();
  ASSERT_TRUE(sent);
  EXPECT_EQ(client.Line(), question);
  ASSERT_TRUE(client.Send(decline));
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
  EXPECT_EQ(answered + "\n", pong);
  EXPECT_EQ(next_answer + "\n", decline);
}

// An answer to the lost browser's question inside a batch reaches the next browser no more than
// one alone on its line: the batch goes on without it, or not at all when nothing else is in it,
// though the next browser asks its own question under the same id.
TEST(Reconnect, AnAnswerToTheLostBrowsersRequestInABatchNeverReachesTheNextOne) {
  const std::string question =
      R"({"jsonrpc":"2.0","id":0,"method":"elicitation/create","params":)"
      R"({"message":"Clear all cookies?","requestedSchema":{"type":"object","properties":{}}}})"
      "\n";
  const std::string next_question =
      R"({"jsonrpc":"2.0","id":0,"method":"elicitation/create","params":)"
      R"({"message":"Delete the account?","requestedSchema":{"type":"object","properties":{}}}})"
      "\n";
  const std::string decline = R"({"jsonrpc":"2.0","id":0,"result":{"action":"decline"}})"
                              "\n";
  const struct {
    std::string_view name;
    std::string late_answer;
    // What the next browser reads of it.
    std::string passed;
  } cases[] = {
      {"the answer alone in a batch",
       R"([{"jsonrpc":"2.0","id":0,"result":{"action":"accept"}}])"
       "\n",
       ""},
      {"the answer between a request and a notification",
       R"([ {"jsonrpc":"2.0","id":"p","method":"ping"} , {"jsonrpc":"2.0","id":0,"result":)"
       R"({"action":"accept","content":{"note":"a ] and a } in \"text\""}}},)"
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,)"
       R"("progress":1}} ])"
       "\n",
       R"([ {"jsonrpc":"2.0","id":"p","method":"ping"},{"jsonrpc":"2.0","method":)"
       R"("notifications/progress","params":{"progressToken":1,"progress":1}} ])"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> seen, answered_late;
    std::shared_future<void> seen_future = seen.get_future().share();
    std::shared_future<void> answered_late_future = answered_late.get_future().share();
    std::string next_read;
    BrowserInTurns browser;
    browser.Serve({
        [&](int fd) {
          std::string hello;
          if (Admit(fd, hello) && WriteString(fd, question)) {
            seen_future.wait_for(std::chrono::milliseconds(kPatienceMs));
          }
        },
        [&](int fd) {
          std::string hello;
          if (Admit(fd, hello) &&
              answered_late_future.wait_for(std::chrono::milliseconds(kPatienceMs)) ==
                  std::future_status::ready &&
              WriteString(fd, next_question)) {
            next_read = ReadAllFrom(fd);
          }
        },
    });
    ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
    EXPECT_EQ(client.Line(), question);
    seen.set_value();
    EXPECT_EQ(client.Line(), Cancelled("0"));
    EXPECT_EQ(client.ErrorLine(), kLostLine);
    EXPECT_EQ(client.ErrorLine(), kBackLine);
    const bool sent = client.Send(c.late_answer);
    answered_late.set_value();
    ASSERT_TRUE(sent);
    EXPECT_EQ(client.Line(), next_question);
    ASSERT_TRUE(client.Send(decline));
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    browser.Join();
    EXPECT_EQ(client.RestOfOutput(), "");
    EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
    EXPECT_EQ(next_read, c.passed + decline);
  }
}

// A client that sends more requests than are followed and then ends its input, to a browser that
// takes them and never answers, is not read past the bound, so its end is never read: its
// hang-up ends the run as the end of its input does, once the browser has been quiet a while.
TEST(Reconnect, AClientThatHangsUpPastTheBoundToASilentBrowserEndsTheRun) {
  std::string taken;
  BrowserInTurns browser;
  browser.Serve({[&](int fd) {
    std::string hello;
    if (Admit(fd, hello)) taken = ReadAllFrom(fd, kPatienceMs);
  }});
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  std::string flood;
  for (int id = 0; id < 4200; ++id) flood += Request(std::to_string(id), "tools/list");
  ASSERT_TRUE(client.Send(flood));
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), "");
  // The browser had the requests up to the bound, and none past the shim's last read.
  EXPECT_TRUE(flood.starts_with(taken));
  EXPECT_GE(std::count(taken.begin(), taken.end(), '\n'), 4096);
}

// A listen stream lives through a restart as the client knows it: one whose acknowledgement the
// client never got (the browser went before sending it) gets the new one; one it had gets no
// second, though the new one holds the subscription id's member in an object of its own before
// its _meta, and is told instead that the tools may have changed.
TEST(Reconnect, AReopenedListenStreamIsAcknowledgedOnce) {
  const std::string listen = StatelessRequest(R"("listen:0")", "subscriptions/listen",
                                              R"("notifications":{"toolsListChanged":true})");
  const std::string ack =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
      R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"},)"
      R"("notifications":{"toolsListChanged":true}}})"
      "\n";
  const std::string nested_ack =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
      R"({"x":{"io.modelcontextprotocol/subscriptionId":99},)"
      R"("_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"},)"
      R"("notifications":{"toolsListChanged":true}}})"
      "\n";
  const std::string tools_changed =
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":)"
      R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"}}})"
      "\n";
  const std::string ping = Request("1", "ping");
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                           "\n";
  const struct {
    std::string_view name;
    // What the first browser sends before it goes, and what the client reads of it.
    std::string first_ack;
    std::string second_ack;
    // What the client reads after the restart, before the answer to its ping.
    std::string after;
  } cases[] = {
      {"never acknowledged before the loss", "", ack, ack},
      {"acknowledged, then again behind a nested member", ack, nested_ack, tools_changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first_listen, second_listen, second_ping;
    BrowserInTurns browser;
    browser.Serve({
        [&](int fd) {
          std::string hello;
          if (Admit(fd, hello) && ReadLineFrom(fd, first_listen)) WriteString(fd, c.first_ack);
        },
        [&](int fd) {
          std::string hello;
          if (Admit(fd, hello) && ReadLineFrom(fd, second_listen) &&
              WriteString(fd, c.second_ack) && ReadLineFrom(fd, second_ping) &&
              WriteString(fd, pong)) {
            ReadAllFrom(fd);
          }
        },
    });
    ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(listen));
    if (!c.first_ack.empty()) {
      EXPECT_EQ(client.Line(), c.first_ack);
    }
    EXPECT_EQ(client.ErrorLine(), kLostLine);
    EXPECT_EQ(client.ErrorLine(), kBackLine);
    ASSERT_TRUE(client.Send(ping));
    std::string out;
    for (size_t lines = std::ranges::count(c.after, '\n') + 1; lines > 0; --lines) {
      out += client.Line();
    }
    EXPECT_EQ(out, c.after + pong);
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    browser.Join();
    EXPECT_EQ(client.RestOfOutput(), "");
    EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
    EXPECT_EQ(first_listen + "\n", listen);
    EXPECT_EQ(second_listen + "\n", listen);
    EXPECT_EQ(second_ping + "\n", ping);
  }
}

// An initialize answer with long instructions, as long as the replay may get.
std::string LongInitializeAnswer(std::string_view id) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"capabilities":{},)" +
         R"("instructions":")" + std::string(100 << 10, 'i') +
         R"(","protocolVersion":"2025-06-18","serverInfo":{"name":"b","version":"1"}}})" + "\n";
}

// A replay answered with a result longer than any line the shim keeps, the same the client's own
// opening got, carries the session on: the shim follows the answer as it passes.
TEST(Reconnect, AReplayAnsweredAtLengthCarriesTheSessionOn) {
  const std::string ping = Request("2", "ping");
  const std::string pong = R"({"jsonrpc":"2.0","id":2,"result":{}})"
                           "\n";
  std::string replayed, then_notified, then_ping;
  BrowserInTurns browser;
  browser.Serve({
      [&](int fd) {
        std::string hello, opening, notified;
        if (Admit(fd, hello) && ReadLineFrom(fd, opening) &&
            WriteString(fd, LongInitializeAnswer("1"))) {
          ReadLineFrom(fd, notified);
        }
      },
      [&](int fd) {
        std::string hello;
        if (Admit(fd, hello) && ReadLineFrom(fd, replayed) &&
            WriteString(fd, LongInitializeAnswer(R"("hv-reconnect-initialize")")) &&
            ReadLineFrom(fd, then_notified) && ReadLineFrom(fd, then_ping) &&
            WriteString(fd, pong)) {
          ReadAllFrom(fd);
        }
      },
  });
  ShimClient client({browser.ShimDirArg(), std::string(kReconnect)});
  ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
  EXPECT_EQ(client.Line(), LongInitializeAnswer("1"));
  EXPECT_EQ(client.ErrorLine(), kLostLine);
  EXPECT_EQ(client.Line(), kToolsChanged);
  EXPECT_EQ(client.ErrorLine(), kBackLine);
  ASSERT_TRUE(client.Send(ping));
  EXPECT_EQ(client.Line(), pong);
  client.shim().CloseIn();
  EXPECT_EQ(client.shim().Wait(), 0);
  browser.Join();
  EXPECT_EQ(client.RestOfOutput(), "");
  EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + std::string(kBackLine));
  EXPECT_NE(replayed.find(R"("id":"hv-reconnect-initialize")"), std::string::npos);
  EXPECT_EQ(then_notified + "\n", kInitialized);
  EXPECT_EQ(then_ping + "\n", ping);
}

// A browser that refuses the replayed opening is away, and says why in its own words: the
// client's requests are answered with them, and standard error has them, where the shim said
// before that the browser had not answered. Words that quote the token (BrowserLoop's), whole or
// in part, have [token] in its place.
TEST(Reconnect, AReplayTheBrowserRefusesIsTheBrowserAwayInItsOwnWords) {
  // Standard error takes the words as one line that moves no terminal; the client's answers
  // carry them as the browser wrote them. Each as JSON text: from the browser, in the answers.
  const struct {
    std::string_view name;
    std::string message;
    std::string answered;
    std::string said;
  } cases[] = {
      {"plain words", "Unsupported protocol version", "Unsupported protocol version",
       "Unsupported protocol version"},
      {"a line feed, an escape sequence and a right-to-left override",
       R"(Unsupported\nversion \u001b[31mred\u202e)",
       R"(Unsupported\nversion \u001B[31mred)"
       "\u202e",
       R"(Unsupported\nversion \x1b[31mred\xe2\x80\xae)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal =
        R"({"jsonrpc":"2.0","id":"hv-reconnect-initialize","error":{"code":-32602,)"
        R"("message":")" +
        c.message + R"("}})" + "\n";
    const std::string words = "The browser refused to open the session again: " + c.answered;
    const std::string said =
        "halvoren_mcp_shim: The browser refused to open the session again: " + c.said + "\n";
    std::atomic<int> connections = 0;
    const ScratchDir scratch;
    BrowserLoop browser(scratch.Sub("cd"), [&](int fd) {
      std::string hello, line;
      if (connections++ == 0) {
        if (OpenSession(fd)) ReadLineFrom(fd, line);
      } else if (Admit(fd, hello) && ReadLineFrom(fd, line) && WriteString(fd, refusal)) {
        ReadAllFrom(fd);
      }
    });
    ShimClient client({ShimDirArg(scratch.Sub("cd")), std::string(kReconnect)});
    ASSERT_TRUE(client.Send(std::string(kInitialize) + std::string(kInitialized)));
    EXPECT_EQ(client.Line(), InitializeAnswer("1"));
    EXPECT_EQ(client.ErrorLine(), kLostLine);
    EXPECT_EQ(client.ErrorLine(), said);
    EXPECT_TRUE(AskUntil(
        client, [](std::string_view id) { return Request(id, "ping"); },
        [&](std::string_view id) { return AwayAnswer(id, "MCP_FAILED", words); }));
    client.shim().CloseIn();
    EXPECT_EQ(client.shim().Wait(), 0);
    browser.Go();
    EXPECT_EQ(client.RestOfOutput(), "");
    EXPECT_EQ(client.AllErrors(), std::string(kLostLine) + said);
  }
}

}  // namespace
}  // namespace halvoren::test_support
