#include "channel/hello.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/scoped_fd.h"
#include "base/secret_buffer.h"
#include "base/write_all.h"
#include "control/control_files.h"
#include "json/json.h"
#include "report/failure_report.h"
#include "support/text_forms.h"

namespace halvoren {
namespace {

using namespace std::string_view_literals;
using test_support::CheckHelloReplyLine;
using test_support::ReferenceHelloLine;

constexpr std::string_view kRelayHead =
    R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":{"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)";
constexpr std::string_view kCheckHead =
    R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":{"kind":"external","name":"halvoren-browser-check","version":"1.0.0"},)";

struct TokenCase {
  std::string_view token;
  std::string_view written;  // the token as it appears in the line, quotes included
};

// Tokens and their exact escaped form; the line must stay one line whatever the token holds.
const TokenCase kTokens[] = {
    {"", R"("")"},
    {"3f9a-c0de", R"("3f9a-c0de")"},
    {R"(a"b)", R"("a\"b")"},
    {R"(a\b)", R"("a\\b")"},
    {"</script>", R"("\u003C/script>")"},
    {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    {"a\nb\rc\td", R"("a\nb\rc\td")"},
    {"\x01\x1F\x7F", "\"\\u0001\\u001F\x7F\""},
    {"a\0b"sv, R"("a\u0000b")"},
    {"\xE2\x80\xA8", R"("\u2028")"},
    {"a\xFF"
     "b",
     "\"a\xEF\xBF\xBD"
     "b\""},
    {"\xC3\x28", "\"\xEF\xBF\xBD(\""},
    {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
};

TEST(BuildSecretHelloLineTest, WritesTheRelayLineByteForByte) {
  for (const TokenCase& c : kTokens) {
    EXPECT_EQ(BuildSecretHelloLine(kRelayClientName, c.token, "").view(),
              std::string(kRelayHead) + R"("token":)" + std::string(c.written) + "}}\n")
        << testing::PrintToString(c.token);
  }
}

TEST(BuildSecretHelloLineTest, AddsEngineRunOnlyWhenNotEmpty) {
  EXPECT_EQ(BuildSecretHelloLine(kRelayClientName, "tok", "run-7").view(),
            std::string(kRelayHead) + R"("engineRun":"run-7","token":"tok"}})" + "\n");
  EXPECT_EQ(BuildSecretHelloLine(kRelayClientName, "tok", R"(r"<)").view(),
            std::string(kRelayHead) + R"("engineRun":"r\"\u003C","token":"tok"}})" + "\n");
  EXPECT_EQ(BuildSecretHelloLine(kRelayClientName, "tok", "").view(),
            std::string(kRelayHead) + R"("token":"tok"}})" + "\n");
}

TEST(BuildSecretHelloLineTest, WritesTheCheckLineByteForByte) {
  for (const TokenCase& c : kTokens) {
    EXPECT_EQ(BuildSecretHelloLine(kCheckClientName, c.token, "").view(),
              std::string(kCheckHead) + R"("token":)" + std::string(c.written) + "}}\n")
        << testing::PrintToString(c.token);
  }
}

TEST(BuildSecretHelloLineTest, EqualsTheWritersTextEvenForTheLargestTokensEscapedTheMost) {
  // Each byte of these grows most when escaped: six bytes for a control character or "<",
  // three for a byte that is not UTF-8; U+2028 takes six for three.
  const std::string kTokens[] = {
      std::string(kTokenMaxBytes, '\x01'),
      std::string(kTokenMaxBytes, '<'),
      std::string(kTokenMaxBytes, '\xFF'),
      [] {
        std::string token;
        while (token.size() + 3 <= kTokenMaxBytes) token += "\xE2\x80\xA8";
        return token;
      }(),
      std::string(kTokenMaxBytes, 'a'),
      "",
  };
  const std::string_view kEngineRuns[] = {"", "run-7", "\x1F<\"\\"};
  for (const std::string& token : kTokens) {
    for (const std::string_view engine_run : kEngineRuns) {
      for (const std::string_view name : {kRelayClientName, kCheckClientName}) {
        const SecretBuffer line = BuildSecretHelloLine(name, token, engine_run);
        EXPECT_FALSE(line.overflowed()) << token.size() << " bytes of " << int{token[0]};
        EXPECT_TRUE(line.view() == ReferenceHelloLine(name, token, engine_run))
            << token.size() << " bytes of " << int{token[0]} << ", engine run "
            << testing::PrintToString(engine_run) << ", " << name;
      }
    }
  }
}

// What the browser end of the channel does before the shim's hello arrives.
enum class BrowserEnd { kGone, kSilentThenCloses, kAnswers };

// The browser's words are kept without the token: the refusal recorded for every report, and
// the admitting reply's browser version. The token itself is its owner's, untouched, whatever
// the browser does.
TEST(RunHelloTest, KeepsTheTokenOutOfTheBrowsersWordsAndLeavesItToItsOwner) {
  // A browser end that is gone makes the write fail (EPIPE, not a signal).
  std::signal(SIGPIPE, SIG_IGN);
  constexpr std::string_view kToken = "token-to-hide-7f3a9c";
  const struct {
    std::string_view name;
    BrowserEnd browser;
    std::string_view answer;
    bool admitted;
    std::string_view message;  // the recorded failure's, when not admitted
    std::string_view version;  // the reply's browser version, when admitted
  } kCases[] = {
      {"gone", BrowserEnd::kGone, "", false, "Could not send hello.", ""},
      {"silent", BrowserEnd::kSilentThenCloses, "", false,
       "The browser closed the connection during hello.", ""},
      {"refuses, quoting the token", BrowserEnd::kAnswers,
       R"({"error":{"message":"bad token token-to-hide-7f3a9c, hide-7f3a9 is not ours"}})", false,
       "hello failed: bad token [token], [token] is not ours", ""},
      {"admits, its version quoting the token", BrowserEnd::kAnswers,
       R"j({"result":{"browserVersion":"1.0 (token-to-hide)"}})j", true, "", "1.0 ([token])"},
      {"admits", BrowserEnd::kAnswers, R"j({"result":{"browserVersion":"1.0 (token)"}})j", true, "",
       "1.0 (token)"},
  };
  SetReportsQuiet(true);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ForgetReport();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const ScopedFd shim_end(ends[0]);
    ScopedFd browser_end(ends[1]);
    // The reply waits in the socket before the hello is sent; the hello fits in its buffer.
    if (c.browser == BrowserEnd::kAnswers) {
      ASSERT_TRUE(WriteAll(browser_end.get(), std::string(c.answer) + "\n"));
    }
    if (c.browser == BrowserEnd::kSilentThenCloses) ::shutdown(browser_end.get(), SHUT_WR);
    if (c.browser == BrowserEnd::kGone) browser_end.Reset();

    SecretBuffer token(kTokenMaxBytes + 1);
    token += kToken;
    std::string pending;
    JsonValue reply;
    EXPECT_EQ(RunHello(shim_end.get(), token.view(), "run-7", false, pending, reply), c.admitted);
    EXPECT_EQ(token.view(), kToken);
    const std::optional<ReportedFailure> failure = LastReport();
    EXPECT_EQ(failure ? failure->message : "", c.message);
    const JsonObject* object = AsObject(reply);
    const std::string* version = object ? StringAtPath(*object, "result.browserVersion") : nullptr;
    EXPECT_EQ(version ? *version : "", c.version);
  }
  ForgetReport();
  SetReportsQuiet(false);
}

// The shadow kept for the run hides what RedactToken hides at the hello: the token as the file
// holds it and as the line spells it, of any length.
TEST(TokenShadowTest, HidesWhatRedactTokenHides) {
  const struct {
    std::string_view token;
    std::string_view text;
  } kCases[] = {
      {"token-to-hide-7f3a9c", "bad token token-to-hide-7f3a9c, hide-7f3a9 is not ours"},
      {"token-to-hide-7f3a9c", "id-to-hide-7 and sampling/n-to-hide-7f3a9c"},
      {"a\"quoted\\token\x01", R"(it said "a\"quoted\\token\u0001")"},
      {"a\"quoted\\token\x01", "a\"quoted\\token\x01 raw, quoted\\ part"},
      {"\xC3\xA9t\xC3\xA9-token", "\xC3\xA9t\xC3\xA9-token and t\xC3\xA9-tok"},
      {"\xFF\xFEshort", R"(\ufffd\ufffdshort)"},
      {"abc", "abc, ab, abcabc"},
      {"abc", "nothing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TokenShadow(c.token).Redact(c.text), RedactToken(c.text, c.token));
  }
  EXPECT_NE(RedactToken("token-to-hide-7f3a9c", "token-to-hide-7f3a9c"), "token-to-hide-7f3a9c");
}

struct ReplyCase {
  std::string_view reply;
  bool admitted;
  std::string_view failure_text;  // only when refused
};

TEST(CheckHelloReplyTest, AdmitsOnlyAnObjectWithAResult) {
  const ReplyCase kCases[] = {
      {R"({"jsonrpc":"2.0","id":"hv-hello","result":{}})", true, ""},
      {R"({"jsonrpc":"2.0","id":"something-else","result":{}})", true, ""},
      {R"({"result":{"browserVersion":"3.2"}})", true, ""},
      {R"({"result":null})", true, ""},
      {R"({"result":false})", true, ""},
      {R"({"result":0})", true, ""},
      {R"({"result":""})", true, ""},
      {R"({"result":[]})", true, ""},
      {R"({"result":false,"error":{"message":"x"}})", true, ""},
      {"{\"result\":{}}\r", true, ""},
      {"\xEF\xBB\xBF{\"result\":{}}", true, ""},
      {R"({"jsonrpc":"2.0","id":"hv-hello","error":{"message":"bad token"}})", false, "bad token"},
      {"{\"error\":{\"code\":-1,\"message\":\"bad token\"}}\r", false, "bad token"},
      {R"({"error":{"message":""}})", false, ""},
      {R"({"error":{"message":"a\"b\u003C\n"}})", false, "a\"b<\n"},
      {R"({"error":{"message":"first","message":"last"}})", false, "last"},
      {R"({"error":{"message":42}})", false, "no result"},
      {R"({"error":{"message":null}})", false, "no result"},
      {R"({"error":{}})", false, "no result"},
      {R"({"error":"denied"})", false, "no result"},
      {R"({"error":null})", false, "no result"},
      {R"({"Result":{}})", false, "no result"},
      {R"({"params":{"result":{}}})", false, "no result"},
      {R"({})", false, "no result"},
      {R"([1])", false, "no result"},
      {R"([{"result":{}}])", false, "no result"},
      {R"("result")", false, "no result"},
      {"null", false, "no result"},
      {"not json", false, "no result"},
      {R"({"result":{}} {})", false, "no result"},
      {R"({"result":{})", false, "no result"},
      {"{\"error\":{\"message\":\"\xFF\"}}", false, "no result"},
      {"", false, "no result"},
      {"\r", false, "no result"},
  };
  for (const ReplyCase& c : kCases) {
    std::string failure_text = "stale";
    EXPECT_EQ(CheckHelloReplyLine(c.reply, failure_text), c.admitted)
        << testing::PrintToString(c.reply);
    if (!c.admitted) {
      EXPECT_EQ(failure_text, c.failure_text) << testing::PrintToString(c.reply);
    }
  }
}

}  // namespace
}  // namespace halvoren
