// Check mode against browsers that answer initialize and tools/list in various ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/browser_scripts.h"
#include "support/fixtures.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

constexpr char kPassedNoVersion[] = "{\"browserVersion\":\"\",\"ok\":true,\"tools\":23}\n";
constexpr char kUnexpectedToolsErr[] =
    "halvoren_mcp_shim: The browser's tool list is not the one this shim expects.\n";
constexpr char kUnexpectedToolsOut[] =
    R"({"error":"MCP_FAILED","message":"The browser's tool list is not the one this shim expects.","ok":false})"
    "\n";
constexpr char kNoInitializeErr[] = "halvoren_mcp_shim: The browser did not answer initialize.\n";
constexpr char kNoInitializeOut[] =
    R"({"error":"MCP_FAILED","message":"The browser did not answer initialize.","ok":false})"
    "\n";
constexpr char kNoToolsListErr[] = "halvoren_mcp_shim: The browser did not answer tools/list.\n";
constexpr char kNoToolsListOut[] =
    R"({"error":"MCP_FAILED","message":"The browser did not answer tools/list.","ok":false})"
    "\n";

// Lines a browser may send that are not the reply waited for.
constexpr char kOtherLines[] =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":\"HV-CHECK-INIT\",\"result\":{}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":\"HV-CHECK-TOOLS\",\"result\":{}}\n"
    "not json\n"
    "[\"hv-check-init\"]\n"
    "\n";
constexpr char kJunkLine[] = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n";

// The browser answers the hello, the initialize line and the tools/list line in turn, each
// answer written once the line it answers has arrived, and stops sending after its last answer.
TEST(SelfCheck, Outcomes) {
  const std::string admit = "{\"result\":{}}\n";
  const std::string initialized(kInitializeReply);
  const struct {
    const char* what;
    std::vector<std::string> answers;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"version in the hello reply",
       {"{\"result\":{\"browserVersion\":\"X\"}}\n", initialized, ToolsListReply(23)},
       "{\"browserVersion\":\"X\",\"ok\":true,\"tools\":23}\n",
       "",
       0},
      {"a version that quotes the token",
       {"{\"result\":{\"browserVersion\":\"X (secret-token)\"}}\n", initialized,
        ToolsListReply(23)},
       "{\"browserVersion\":\"X ([token])\",\"ok\":true,\"tools\":23}\n",
       "",
       0},
      {"no version", {admit, initialized, ToolsListReply(23)}, kPassedNoVersion, "", 0},
      {"numeric version",
       {"{\"result\":{\"browserVersion\":7}}\n", initialized, ToolsListReply(23)},
       kPassedNoVersion,
       "",
       0},
      {"22 tools",
       {admit, initialized, ToolsListReply(22)},
       kUnexpectedToolsOut,
       kUnexpectedToolsErr,
       1},
      {"24 tools",
       {admit, initialized, ToolsListReply(24)},
       kUnexpectedToolsOut,
       kUnexpectedToolsErr,
       1},
      {"tools/list answered with an error: its words, which quote the token, are not shown",
       {admit, initialized,
        "{\"jsonrpc\":\"2.0\",\"id\":\"hv-check-tools\",\"error\":{\"code\":-32601,"
        "\"message\":\"no tools for secret-token\"}}\n"},
       kUnexpectedToolsOut,
       kUnexpectedToolsErr,
       1},
      {"initialize answered with an error: its content, the token quoted, is not examined",
       {admit,
        "{\"jsonrpc\":\"2.0\",\"id\":\"hv-check-init\",\"error\":{\"code\":-1,\"message\":"
        "\"no secret-token\"}}\n",
        ToolsListReply(23)},
       kPassedNoVersion,
       "",
       0},
      {"other lines before each reply",
       {admit, kOtherLines + initialized, kOtherLines + ToolsListReply(23)},
       kPassedNoVersion,
       "",
       0},
      {"63 other lines before each reply",
       {admit, Repeat(kJunkLine, 63) + initialized, Repeat(kJunkLine, 63) + ToolsListReply(23)},
       kPassedNoVersion,
       "",
       0},
      {"64 other lines before the initialize reply",
       {admit, Repeat(kJunkLine, 64) + initialized, ToolsListReply(23)},
       kNoInitializeOut,
       kNoInitializeErr,
       1},
      {"64 other lines before the tools/list reply",
       {admit, initialized, Repeat(kJunkLine, 64) + ToolsListReply(23)},
       kNoToolsListOut,
       kNoToolsListErr,
       1},
      {"stops after the hello reply", {admit}, kNoInitializeOut, kNoInitializeErr, 1},
      {"stops in the middle of the initialize reply",
       {admit, "{\"jsonrpc\":\"2.0\",\"id\":\"hv-check-init\",\"result\":{}"},
       kNoInitializeOut,
       kNoInitializeErr,
       1},
      {"stops after the initialize reply",
       {admit, initialized},
       kNoToolsListOut,
       kNoToolsListErr,
       1},
      // Replies the browser sent ahead, in the same write as an earlier one, are not lost.
      {"initialize reply sent with the hello reply",
       {admit + initialized, "", ToolsListReply(23)},
       kPassedNoVersion,
       "",
       0},
      {"both replies sent with the hello reply",
       {admit + initialized + ToolsListReply(23)},
       kPassedNoVersion,
       "",
       0},
      {"tools/list reply sent with the initialize reply",
       {admit, initialized + ToolsListReply(23)},
       kPassedNoVersion,
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string received;
    FakeBrowserDir dir(AnswerLines(c.answers, received));
    const ShimResult result = RunShim({.args = {"--halvoren-check", dir.ControlDirArg()}});
    dir.Join();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

// Exactly three lines, in order: no notifications/initialized, and nothing the client wrote.
TEST(SelfCheck, BrowserReceivesTheHelloAndTheTwoRequestsOnly) {
  std::string received;
  FakeBrowserDir dir(AnswerLines(
      {"{\"result\":{}}\n", std::string(kInitializeReply), ToolsListReply(23)}, received));
  const ShimResult result = RunShim({
      .args = {"--halvoren-check", dir.ControlDirArg()},
      .stdin_bytes = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n",
      .keep_stdin_open = true,
  });
  dir.Join();
  EXPECT_EQ(received, std::string(kCheckHelloLine) + std::string(kInitializeLine) +
                          std::string(kToolsListLine));
  EXPECT_EQ(result.out, kPassedNoVersion);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Standard output is a pipe whose reading end the client has closed: the report is lost, and
// the exit status stays that of the run.
TEST(SelfCheck, UnwritableReportKeepsTheStatus) {
  const struct {
    std::vector<std::string> answers;
    std::string err;
    int status;
  } cases[] = {
      {{"{\"result\":{}}\n", std::string(kInitializeReply), ToolsListReply(23)}, "", 0},
      {{"{\"result\":{}}\n", std::string(kInitializeReply), ToolsListReply(22)},
       kUnexpectedToolsErr,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status == 0 ? "passed" : "failed");
    std::string received;
    FakeBrowserDir dir(AnswerLines(c.answers, received));
    const ShimResult result = RunShim(
        {.args = {"--halvoren-check", dir.ControlDirArg()}, .in_child = StdoutWithoutReader});
    dir.Join();
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

}  // namespace
}  // namespace halvoren::test_support
