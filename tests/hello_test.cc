// The hello as the browser sees it: the exact line it receives, and how the shim takes each
// answer, in relay mode and in check mode.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/browser_scripts.h"
#include "support/failing_starts.h"
#include "support/fixtures.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

constexpr char kCheckPassed[] = "{\"browserVersion\":\"\",\"ok\":true,\"tools\":23}\n";

// The hello line a browser receives when the shim runs with `args`, the token file holding
// `token`.
std::string ReceivedHello(std::vector<std::string> args, const std::string& token) {
  std::string received;
  FakeBrowserDir dir(AnswerLines({"{\"result\":{}}\n"}, received), token);
  args.push_back(dir.ControlDirArg());
  RunShim({.args = args});
  dir.Join();
  return received.substr(0, received.find('\n') + 1);
}

TEST(Hello, LineTheBrowserReceives) {
  const struct {
    std::vector<std::string> args;
    std::string token;
    std::string line;
  } cases[] = {
      {{},
       "secret-token",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)"
       R"("token":"secret-token"}})"
       "\n"},
      {{"--engine-run=run-7"},
       "secret-token",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)"
       R"("engineRun":"run-7","token":"secret-token"}})"
       "\n"},
      // Only an all-ASCII engine-run value is taken.
      {{"--engine-run=run-\xC3\xA9"},
       "secret-token",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)"
       R"("token":"secret-token"}})"
       "\n"},
      {{"--halvoren-check", "--engine-run=run-7"},
       "secret-token",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-check","version":"1.0.0"},)"
       R"("token":"secret-token"}})"
       "\n"},
      {{},
       "a\"b\\c<d\xC3\xA9",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)"
       R"("token":"a\"b\\c\u003Cd)"
       "\xC3\xA9\"}}\n"},
      // The check-mode line is written twice over; the replacement of an ill-formed byte must
      // survive the second writing.
      {{"--halvoren-check"},
       "x\xFFy<",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-check","version":"1.0.0"},)"
       R"("token":"x)"
       "\xEF\xBF\xBD"
       R"(y\u003C"}})"
       "\n"},
      // Escaped, so that the hello stays one line.
      {{},
       "line\nbreak",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)"
       R"("token":"line\nbreak"}})"
       "\n"},
      {{},
       " \t\n ",
       R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
       R"({"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)"
       R"("token":""}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " token " + ::testing::PrintToString(c.token));
    EXPECT_EQ(ReceivedHello(c.args, c.token), c.line);
  }
}

// The browser answers the hello with `reply`, then serves initialize and tools/list (23 tools)
// should the shim ask. Relay mode sends nothing of its own, so the same browser serves both.
TEST(Hello, ReplyOutcomesInBothModes) {
  const struct {
    std::string reply;
    std::string err;
    std::string check_out;
    int status;
  } cases[] = {
      {"{\"result\":null}\n", "", kCheckPassed, 0},
      {"{\"result\":false,\"error\":{\"message\":\"x\"}}\n", "", kCheckPassed, 0},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"something-else\",\"result\":{}}\n", "", kCheckPassed, 0},
      {"{\"result\":{}}\r\n", "", kCheckPassed, 0},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"hv-hello\",\"error\":{\"message\":\"bad token\"}}\n",
       "halvoren_mcp_shim: hello failed: bad token\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: bad token","ok":false})"
       "\n",
       1},
      {"{\"error\":{\"message\":\"\"}}\n", "halvoren_mcp_shim: hello failed: \n",
       R"({"error":"HELLO_FAILED","message":"hello failed: ","ok":false})"
       "\n",
       1},
      {"{\"error\":{\"message\":\"say \\\"no\\\" <now>\\tplease\"}}\n",
       "halvoren_mcp_shim: hello failed: say \"no\" <now>\tplease\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: say \"no\" \u003Cnow>\tplease","ok":false})"
       "\n",
       1},
      {"{\"error\":{\"message\":42}}\n", "halvoren_mcp_shim: hello failed: no result\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: no result","ok":false})"
       "\n",
       1},
      {"{\"error\":\"denied\"}\n", "halvoren_mcp_shim: hello failed: no result\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: no result","ok":false})"
       "\n",
       1},
      {"[1]\n", "halvoren_mcp_shim: hello failed: no result\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: no result","ok":false})"
       "\n",
       1},
      {"not json\n", "halvoren_mcp_shim: hello failed: no result\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: no result","ok":false})"
       "\n",
       1},
      {"\n", "halvoren_mcp_shim: hello failed: no result\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: no result","ok":false})"
       "\n",
       1},
      // The first line is the reply, whatever it is.
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n{\"result\":{}}\n",
       "halvoren_mcp_shim: hello failed: no result\n",
       R"({"error":"HELLO_FAILED","message":"hello failed: no result","ok":false})"
       "\n",
       1},
  };
  for (const auto& c : cases) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE((check ? "check mode, reply " : "relay mode, reply ") +
                   ::testing::PrintToString(c.reply));
      std::string received;
      FakeBrowserDir dir(
          AnswerLines({c.reply, std::string(kInitializeReply), ToolsListReply(23)}, received));
      std::vector<std::string> args = {dir.ControlDirArg()};
      if (check) args.push_back("--halvoren-check");
      const ShimResult result = RunShim({.args = args});
      dir.Join();
      EXPECT_EQ(result.out, check ? c.check_out : "");
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.status, c.status);
    }
  }
}

// The browser sends `bytes` after reading the hello and then stops sending.
TEST(Hello, BrowserStopsWithoutACompleteReply) {
  const struct {
    std::string bytes;
    std::string err;
    std::string check_out;
    int status;
  } cases[] = {
      {"", "halvoren_mcp_shim: The browser closed the connection during hello.\n",
       R"({"error":"HELLO_FAILED","message":"The browser closed the connection during hello.","ok":false})"
       "\n",
       1},
      {"{\"result\":{}}", "halvoren_mcp_shim: The browser closed the connection during hello.\n",
       R"({"error":"HELLO_FAILED","message":"The browser closed the connection during hello.","ok":false})"
       "\n",
       1},
  };
  for (const auto& c : cases) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE((check ? "check mode, bytes " : "relay mode, bytes ") +
                   ::testing::PrintToString(c.bytes));
      std::string received;
      FakeBrowserDir dir(AnswerLines({c.bytes}, received));
      std::vector<std::string> args = {dir.ControlDirArg()};
      if (check) args.push_back("--halvoren-check");
      const ShimResult result = RunShim({.args = args});
      dir.Join();
      EXPECT_EQ(result.out, check ? c.check_out : "");
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.status, c.status);
    }
  }
}

// A browser that quotes the token back: each part of it eight bytes long or more shows as
// [token] wherever the browser's words go, on standard error, in the answers the client gets
// and in check mode's report, however the browser's JSON spelled it.
TEST(Hello, ATokenQuotedBackIsShownNowhere) {
  constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"
                                        "\n";
  const struct {
    std::string_view name;
    std::string token;
    std::string reply;
    std::string words;       // after "hello failed: "
    std::string json_words;  // the same in a JSON string
  } cases[] = {
      {"the whole token", "secret-token", R"({"error":{"message":"bad token secret-token"}})",
       "bad token [token]", "bad token [token]"},
      {"a part of it", "secret-token", R"({"error":{"message":"bad token ret-toke..."}})",
       "bad token [token]...", "bad token [token]..."},
      {"spelled with escapes", "secret-token", R"({"error":{"message":"\u0073ecret-t\u006Fken!"}})",
       "[token]!", "[token]!"},
      {"a token that JSON escapes", "tok\"en\\with-quotes",
       R"({"error":{"message":"got \"tok\"en\\with-quotes\""}})", "got \"[token]\"",
       R"(got \"[token]\")"},
      // The browser's words hold a JSON text that quotes the token, as the hello line that
      // carried it does: its escapes do not cut it into pieces that are shown.
      {"the token in JSON within the words", "tok\"en\\with-quotes",
       R"({"error":{"message":"{\"token\":\"tok\\\"en\\\\with-quotes\"}"}})",
       "{\"token\":\"[token]\"}", R"({\"token\":\"[token]\"})"},
      {"the hello line quoted, every character of the token escaped", "<<<<<<<<<<",
       R"({"error":{"message":"bad request: {\"token\":\")"
       R"(\\u003C\\u003C\\u003C\\u003C\\u003C\\u003C\\u003C\\u003C\\u003C\\u003C\"}"}})",
       "bad request: {\"token\":\"[token]\"}", R"(bad request: {\"token\":\"[token]\"})"},
      {"a token that is not UTF-8, quoted as the browser read it",
       "abcd\xFF"
       "efgh",
       R"({"error":{"message":"bad token abcd\uFFFDefgh"}})", "bad token [token]",
       "bad token [token]"},
      {"a part that ends inside a character", "secret-token\xC3\xA9",
       R"({"error":{"message":"ret-token)"
       "\xC3\xB6"
       R"(!"}})",
       "[token]!", "[token]!"},
  };
  for (const auto& c : cases) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(std::string(check ? "check mode, " : "relay mode, ") + std::string(c.name));
      std::string received;
      FakeBrowserDir dir(AnswerLines({c.reply + "\n"}, received), c.token);
      std::vector<std::string> args = {dir.ControlDirArg()};
      if (check) args.push_back("--halvoren-check");
      const ShimResult result =
          RunShim({.args = args, .stdin_bytes = check ? "" : std::string(kRequest)});
      dir.Join();
      EXPECT_EQ(result.err, "halvoren_mcp_shim: hello failed: " + c.words + "\n");
      EXPECT_EQ(result.out,
                check ? R"({"error":"HELLO_FAILED","message":"hello failed: )" + c.json_words +
                            R"(","ok":false})"
                            "\n"
                      : ErrorAnswer("7", "HELLO_FAILED", "hello failed: " + c.json_words));
      EXPECT_EQ(result.status, 1);
    }
  }
  // The version of a browser that admits the shim, as check mode reports it.
  std::string received;
  FakeBrowserDir dir(AnswerLines({R"({"result":{"browserVersion":"halvoren secret-token"}})"
                                  "\n",
                                  std::string(kInitializeReply), ToolsListReply(23)},
                                 received));
  const ShimResult result = RunShim({.args = {dir.ControlDirArg(), "--halvoren-check"}});
  dir.Join();
  EXPECT_EQ(result.out, R"({"browserVersion":"halvoren [token]","ok":true,"tools":23})"
                        "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace halvoren::test_support
