#include "channel/hello.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvoren {
namespace {

using namespace std::string_view_literals;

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

TEST(BuildHelloLineTest, WritesTheRelayLineByteForByte) {
  for (const TokenCase& c : kTokens) {
    EXPECT_EQ(BuildHelloLine(kRelayClientName, c.token, ""),
              std::string(kRelayHead) + R"("token":)" + std::string(c.written) + "}}\n")
        << testing::PrintToString(c.token);
  }
}

TEST(BuildHelloLineTest, AddsEngineRunOnlyWhenNotEmpty) {
  EXPECT_EQ(BuildHelloLine(kRelayClientName, "tok", "run-7"),
            std::string(kRelayHead) + R"("engineRun":"run-7","token":"tok"}})" + "\n");
  EXPECT_EQ(BuildHelloLine(kRelayClientName, "tok", R"(r"<)"),
            std::string(kRelayHead) + R"("engineRun":"r\"\u003C","token":"tok"}})" + "\n");
  EXPECT_EQ(BuildHelloLine(kRelayClientName, "tok", ""),
            std::string(kRelayHead) + R"("token":"tok"}})" + "\n");
}

TEST(BuildHelloLineTest, WritesTheCheckLineByteForByte) {
  for (const TokenCase& c : kTokens) {
    EXPECT_EQ(BuildHelloLine(kCheckClientName, c.token, ""),
              std::string(kCheckHead) + R"("token":)" + std::string(c.written) + "}}\n")
        << testing::PrintToString(c.token);
  }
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
    EXPECT_EQ(CheckHelloReply(c.reply, failure_text), c.admitted)
        << testing::PrintToString(c.reply);
    if (!c.admitted) {
      EXPECT_EQ(failure_text, c.failure_text) << testing::PrintToString(c.reply);
    }
  }
}

}  // namespace
}  // namespace halvoren
