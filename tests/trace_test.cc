// --halvoren-trace and --halvoren-trace-summary as a user meets them: a session through the
// stand-in leaves its spans in the file, the client sees the same bytes with the trace on, off
// or pointed where nothing can be written, and the summary reads the file back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "stand_in_process.h"
#include "support/fixtures.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

using stand_in::test_support::ScratchDir;
using stand_in::test_support::StandIn;

constexpr std::string_view kUnwritableLine =
    "halvoren_mcp_shim: The trace file cannot be opened; the session goes on without a trace.\n";
constexpr std::string_view kLostLine =
    "halvoren_mcp_shim: The Halvoren browser closed the channel; reconnecting when it is back.\n";
constexpr std::string_view kBackLine =
    "halvoren_mcp_shim: The Halvoren browser is back; the session goes on.\n";
// Planted where the trace must not look: arguments, _meta, a resource's address.
constexpr std::string_view kMarker = "planted-marker-31337";

// A session of every kind of ending the stand-in gives: results, a JSON-RPC error, and a call
// cancelled before its answer.
const std::string kSession =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n"
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":)"
    R"({"text":"planted-marker-31337"},"_meta":{"io.example/note":"planted-marker-31337",)"
    R"("traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":"four","method":"tools/call","params":{"name":"echo",)"
    R"("arguments":{"words":"planted-marker-31337"}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":)"
    R"("file:///planted-marker-31337"}})"
    "\n";
// The lines the stand-in answers kSession with.
constexpr size_t kSessionAnswers = 5;

struct SpanSeen {
  std::string name;
  int kind = 0;
  int status = 0;
  std::string parent;
  std::string trace_id;
  std::map<std::string, std::string> attributes;
};

// The spans of a trace file, one per line as the shim writes them; a line that is not one
// fails the test.
std::vector<SpanSeen> SpansOf(const std::string& text) {
  std::vector<SpanSeen> spans;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::optional<JsonValue> value = ParseJson(line);
    const JsonObject* root = value ? AsObject(*value) : nullptr;
    const JsonArray* resources = root ? ArrayAtPath(*root, "resourceSpans") : nullptr;
    const JsonObject* resource =
        resources && resources->size() == 1 ? AsObject((*resources)[0]) : nullptr;
    const JsonArray* scopes = resource ? ArrayAtPath(*resource, "scopeSpans") : nullptr;
    const JsonObject* scope = scopes && scopes->size() == 1 ? AsObject((*scopes)[0]) : nullptr;
    const JsonArray* list = scope ? ArrayAtPath(*scope, "spans") : nullptr;
    const JsonObject* span = list && list->size() == 1 ? AsObject((*list)[0]) : nullptr;
    if (span == nullptr) {
      ADD_FAILURE() << "not a span of ours: " << line;
      continue;
    }
    SpanSeen seen;
    seen.name = *StringMemberOf(*span, "name");
    seen.kind = IntMemberOf(*span, "kind").value_or(0);
    seen.status = std::get<int32_t>(ValueAtPath(*span, "status.code")->storage);
    if (const std::string* parent = StringMemberOf(*span, "parentSpanId")) seen.parent = *parent;
    seen.trace_id = *StringMemberOf(*span, "traceId");
    for (const JsonValue& attribute : *ArrayAtPath(*span, "attributes")) {
      const JsonObject& object = *AsObject(attribute);
      const JsonObject& typed = *ObjectMemberOf(object, "value");
      const JsonValue& content = typed.begin()->second;
      const std::string* text = std::get_if<std::string>(&content.storage);
      seen.attributes[*StringMemberOf(object, "key")] =
          text ? *text : (std::get<bool>(content.storage) ? "true" : "false");
    }
    spans.push_back(std::move(seen));
  }
  return spans;
}

const SpanSeen* Find(const std::vector<SpanSeen>& spans, std::string_view id) {
  for (const SpanSeen& span : spans) {
    const auto found = span.attributes.find("jsonrpc.request.id");
    if (found != span.attributes.end() && found->second == id) return &span;
  }
  return nullptr;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(Trace, ASessionThroughTheStandInLeavesItsSpans) {
  const ScratchDir scratch;
  StandIn stand_in({"--control-dir=" + scratch.Sub("cd")});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ShimProcess shim({.args = {"--halvoren-control-dir=" + scratch.Sub("cd"),
                             "--halvoren-trace=" + scratch.Sub("trace-%p.jsonl")}});
  ASSERT_TRUE(WriteString(shim.in(), kSession));
  std::string line;
  for (size_t answers = 0; answers < kSessionAnswers; ++answers) {
    ASSERT_TRUE(ReadLineFrom(shim.out(), line));
  }
  // A call cancelled while it runs: the span ends at the cancellation, not at the late answer.
  ASSERT_TRUE(WriteString(
      shim.in(),
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":300}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6,"reason":"planted-marker-31337"}})"
      "\n"));
  ASSERT_TRUE(ReadLineFrom(shim.out(), line));
  shim.CloseIn();
  EXPECT_EQ(shim.Wait(), 0);
  EXPECT_EQ(ReadAllFrom(shim.err()), "");

  const std::string path = scratch.Sub("trace-" + std::to_string(shim.pid()) + ".jsonl");
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = ReadWholeFile(path);
  EXPECT_EQ(text.find(kMarker), std::string::npos);
  const std::vector<SpanSeen> spans = SpansOf(text);
  ASSERT_EQ(spans.size(), 6u) << text;

  const SpanSeen* initialize = Find(spans, "1");
  ASSERT_TRUE(initialize);
  EXPECT_EQ(initialize->name, "initialize");
  EXPECT_EQ(initialize->kind, 2);
  EXPECT_EQ(initialize->attributes.at("mcp.protocol.version"), "2025-06-18");
  EXPECT_EQ(initialize->attributes.at("network.transport"), "pipe");
  EXPECT_EQ(initialize->attributes.at("mcp.session.id").size(), 32u);

  const SpanSeen* echo = Find(spans, "3");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->name, "tools/call echo");
  EXPECT_EQ(echo->attributes.at("gen_ai.tool.name"), "echo");
  EXPECT_EQ(echo->attributes.at("gen_ai.operation.name"), "execute_tool");
  EXPECT_EQ(echo->status, 0);
  EXPECT_EQ(echo->trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(echo->parent, "00f067aa0ba902b7");
  EXPECT_EQ(echo->attributes.count("error.type"), 0u);

  const SpanSeen* refused = Find(spans, "four");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->attributes.at("error.type"), "-32602");
  EXPECT_EQ(refused->attributes.at("rpc.response.status_code"), "-32602");
  EXPECT_EQ(refused->status, 2);
  EXPECT_EQ(refused->parent, "");

  const SpanSeen* read = Find(spans, "5");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "resources/read");

  const SpanSeen* cancelled = Find(spans, "6");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->name, "tools/call sleep");
  EXPECT_EQ(cancelled->attributes.at("error.type"), "cancelled");
  EXPECT_EQ(cancelled->attributes.count("halvoren.response.size"), 0u);
  for (const SpanSeen& span : spans) {
    EXPECT_EQ(span.attributes.at("mcp.session.id"), initialize->attributes.at("mcp.session.id"));
    EXPECT_FALSE(span.attributes.at("halvoren.request.size").empty());
  }
}

// The trace reads along and writes elsewhere: what the client gets, what it is told on standard
// error and how the run ends do not change, whether the trace is on, off, or has nowhere to go
// (said once, and the session goes on).
TEST(Trace, TheClientSeesTheSameWithTheTraceOnOffOrUnwritable) {
  const ScratchDir scratch;
  StandIn stand_in({"--control-dir=" + scratch.Sub("cd")});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ::mkdir(scratch.Sub("a-directory").c_str(), 0700);
  struct Case {
    std::string name;
    std::vector<std::string> trace_args;
    std::string err;
    std::function<void()> in_child = {};
  };
  // A file that takes a few hundred bytes and no more, as a full disk would.
  const auto small_files = [] {
    const rlimit limit{.rlim_cur = 300, .rlim_max = 300};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const std::vector<Case> cases = {
      {"off", {}, ""},
      {"on", {"--halvoren-trace=" + scratch.Sub("t.jsonl")}, ""},
      {"a directory",
       {"--halvoren-trace=" + scratch.Sub("a-directory")},
       std::string(kUnwritableLine)},
      {"no such directory",
       {"--halvoren-trace=" + scratch.Sub("none/t.jsonl")},
       std::string(kUnwritableLine)},
      {"a file that fills up", {"--halvoren-trace=" + scratch.Sub("full.jsonl")}, "", small_files},
  };
  std::optional<ShimResult> plain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShimRun run{.args = {"--halvoren-control-dir=" + scratch.Sub("cd")},
                .stdin_bytes = kSession,
                .lines_before_end = kSessionAnswers,
                .in_child = c.in_child};
    run.args.insert(run.args.end(), c.trace_args.begin(), c.trace_args.end());
    const ShimResult result = RunShim(run);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 0);
    if (!plain) {
      plain = result;
      EXPECT_EQ(static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')),
                kSessionAnswers);
      continue;
    }
    EXPECT_EQ(result.out, plain->out);
  }
  EXPECT_EQ(SpansOf(ReadWholeFile(scratch.Sub("t.jsonl"))).size(), 5u);
  EXPECT_LE(ReadWholeFile(scratch.Sub("full.jsonl")).size(), 300u);
}

// A file size limit the client's own output runs into ends the run as it does without the trace
// (the limit's signal), while the trace's file running into it only loses lines.
TEST(Trace, AFileSizeLimitOnTheClientsOutputEndsTheRunAsWithoutTheTrace) {
  const ScratchDir scratch;
  StandIn stand_in({"--control-dir=" + scratch.Sub("cd")});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  const std::string out_path = scratch.Sub("client-output");
  // Standard output is a file that takes a few hundred bytes, as a client writing to a log might.
  const auto output_to_small_file = [&out_path] {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    const rlimit limit{.rlim_cur = 300, .rlim_max = 300};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  std::vector<int> statuses;
  for (const std::vector<std::string>& trace :
       {std::vector<std::string>{}, {"--halvoren-trace=" + scratch.Sub("t.jsonl")}}) {
    // The input stays open: the limit's signal ends the run, whenever the answers come.
    ShimRun run{.args = {"--halvoren-control-dir=" + scratch.Sub("cd")},
                .stdin_bytes = kSession,
                .keep_stdin_open = true,
                .in_child = output_to_small_file};
    run.args.insert(run.args.end(), trace.begin(), trace.end());
    const ShimResult result = RunShim(run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadWholeFile(out_path).size(), 300u);
    statuses.push_back(result.status);
  }
  EXPECT_EQ(statuses[0], 128 + SIGXFSZ);
  EXPECT_EQ(statuses[1], statuses[0]);
}

// Without a path the trace goes to the user's state directory, made for the user alone, and the
// summary finds it there too.
TEST(Trace, TheDefaultFileAndItsSummary) {
  const ScratchDir scratch;
  StandIn stand_in({"--control-dir=" + scratch.Sub("cd")});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", scratch.Sub("home")},
                                                                 {"XDG_STATE_HOME", std::nullopt}};
  ::mkdir(scratch.Sub("home").c_str(), 0700);
  const ShimResult relayed =
      RunShim({.args = {"--halvoren-control-dir=" + scratch.Sub("cd"), "--halvoren-trace"},
               .env = env,
               .stdin_bytes = kSession,
               .lines_before_end = kSessionAnswers});
  EXPECT_EQ(relayed.status, 0);
  EXPECT_EQ(relayed.err, "");
  EXPECT_EQ(ModeOf(scratch.Sub("home/.local/state")), 0700u);
  EXPECT_EQ(ModeOf(scratch.Sub("home/.local/state/halvoren-mcp-shim")), 0700u);
  EXPECT_EQ(ModeOf(scratch.Sub("home/.local/state/halvoren-mcp-shim/trace.jsonl")), 0600u);

  const ShimResult summary = RunShim({.args = {"--halvoren-trace-summary"}, .env = env});
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.err, "");
  // The times vary from run to run, and with them the widths of their columns.
  EXPECT_TRUE(
      summary.out.starts_with("5 spans, 0 lines skipped\n"
                              "span             calls  errors  "))
      << summary.out;
  EXPECT_NE(summary.out.find("\ntools/call echo      2       1  "), std::string::npos)
      << summary.out;

  const ShimResult missing =
      RunShim({.args = {"--halvoren-trace-summary=" + scratch.Sub("nothing.jsonl")}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "halvoren_mcp_shim: The trace file cannot be read.\n");
}

// With the session kept, what the shim answered itself while the browser was gone, and the time
// it was gone, are in the trace.
TEST(Trace, TheShimsOwnAnswersAndTheBrowsersAbsenceAreTraced) {
  const ScratchDir scratch;
  StandIn stand_in({"--control-dir=" + scratch.Sub("cd")});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ShimProcess shim({.args = {"--halvoren-control-dir=" + scratch.Sub("cd"), "--halvoren-reconnect",
                             "--halvoren-trace=" + scratch.Sub("t.jsonl")}});
  std::string line;
  ASSERT_TRUE(WriteString(shim.in(), kSession.substr(0, kSession.find("\n") + 1)));
  ASSERT_TRUE(ReadLineFrom(shim.out(), line));
  ASSERT_TRUE(WriteString(
      shim.in(),
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":20000}}})"
      "\n"));
  // Whether the call is still with the browser when it dies or reaches the shim after, the shim
  // answers it.
  stand_in.KillHard();
  ASSERT_TRUE(ReadLineFrom(shim.out(), line));
  EXPECT_NE(line.find(R"("id":2,)"), std::string::npos) << line;
  ASSERT_TRUE(ReadLineFrom(shim.err(), line));
  EXPECT_EQ(line + "\n", kLostLine);
  stand_in.StartAgain({"--control-dir=" + scratch.Sub("cd")});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  ASSERT_TRUE(ReadLineFrom(shim.err(), line, 30000));
  EXPECT_EQ(line + "\n", kBackLine);
  shim.CloseIn();
  EXPECT_EQ(shim.Wait(), 0);

  const std::vector<SpanSeen> spans = SpansOf(ReadWholeFile(scratch.Sub("t.jsonl")));
  const SpanSeen* call = Find(spans, "2");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "tools/call sleep");
  EXPECT_EQ(call->attributes.at("halvoren.answered_by_shim"), "true");
  EXPECT_EQ(call->attributes.at("error.type"), "tool_error");
  int away = 0;
  for (const SpanSeen& span : spans) {
    if (span.name != "halvoren.browser_away") continue;
    ++away;
    EXPECT_EQ(span.kind, 1);
    EXPECT_EQ(span.status, 0);
  }
  EXPECT_EQ(away, 1);
}

// A browser that puts the token in the id and the method of its own request, of which the trace
// writes both: the file has [token] in their place, with or without the session kept.
TEST(Trace, ABrowserQuotingTheTokenInItsRequestLeavesNoneOfItInTheFile) {
  constexpr std::string_view kToken = "hidden-token-7f3a9c";
  const std::string request =
      R"({"jsonrpc":"2.0","id":"id-hidden-token-7f3a9c","method":"sampling/n-token-7f3a"})"
      "\n";
  const std::string answer = R"({"jsonrpc":"2.0","id":"id-hidden-token-7f3a9c","result":{}})"
                             "\n";
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "kept" : "plain");
    const ScratchDir scratch;
    std::string hello, answered;
    FakeBrowserDir browser(
        [&](int fd) {
          if (ReadLineFrom(fd, hello) && WriteString(fd, "{\"result\":{}}\n" + request)) {
            ReadLineFrom(fd, answered);
          }
        },
        kToken);
    std::vector<std::string> args = {browser.ControlDirArg(),
                                     "--halvoren-trace=" + scratch.Sub("t.jsonl")};
    if (reconnect) args.push_back("--halvoren-reconnect");
    ShimProcess shim({.args = args});
    std::string line;
    ASSERT_TRUE(ReadLineFrom(shim.out(), line));
    EXPECT_EQ(line + "\n", request);
    ASSERT_TRUE(WriteString(shim.in(), answer));
    browser.Join();
    EXPECT_EQ(answered + "\n", answer);
    shim.CloseIn();
    shim.Wait();

    const std::string text = ReadWholeFile(scratch.Sub("t.jsonl"));
    EXPECT_EQ(text.find(kToken.substr(0, 8)), std::string::npos) << text;
    EXPECT_EQ(text.find("token-7f"), std::string::npos) << text;
    const std::vector<SpanSeen> spans = SpansOf(text);
    const SpanSeen* sampling = Find(spans, "id-[token]");
    ASSERT_TRUE(sampling) << text;
    EXPECT_EQ(sampling->name, "sampling/[token]");
    EXPECT_EQ(sampling->attributes.at("mcp.method.name"), "sampling/[token]");
    EXPECT_EQ(sampling->kind, 3);
  }
}

// Check mode relays nothing: the switch changes nothing there, not even with a path that cannot
// be written, and no file is made.
TEST(Trace, CheckModeIgnoresTheSwitch) {
  const ScratchDir scratch;
  StandIn stand_in({"--control-dir=" + scratch.Sub("cd")});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  const std::vector<std::string> check = {"--halvoren-check",
                                          "--halvoren-control-dir=" + scratch.Sub("cd")};
  const ShimResult plain = RunShim({.args = check});
  for (const std::string& trace :
       {"--halvoren-trace=" + scratch.Sub("t.jsonl"), "--halvoren-trace=" + scratch.Sub("no/t")}) {
    std::vector<std::string> args = check;
    args.push_back(trace);
    const ShimResult traced = RunShim({.args = args});
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err, plain.err);
    EXPECT_EQ(traced.status, plain.status);
  }
  EXPECT_EQ(ModeOf(scratch.Sub("t.jsonl")), 0u);
}

}  // namespace
}  // namespace halvoren::test_support
