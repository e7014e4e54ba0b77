#include "rpc/message_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {
namespace {

struct Seen {
  std::vector<MessageFacts> messages;
  bool well_formed = false;
  bool batch = false;
  uint64_t bytes = 0;
};

// Scans `text` (one line and its line feed) in pieces of `piece` bytes.
Seen ScanLine(std::string_view text, size_t piece) {
  MessageScanner scanner;
  Seen seen;
  for (size_t start = 0; start < text.size(); start += piece) {
    const std::string_view chunk = text.substr(start, piece);
    size_t pos = 0;
    for (;;) {
      const MessageScanner::Event event = scanner.Scan(chunk, pos);
      if (event == MessageScanner::Event::kNone) break;
      if (event == MessageScanner::Event::kMessage) seen.messages.push_back(scanner.facts());
      if (event == MessageScanner::Event::kLineEnd) {
        seen.well_formed = scanner.line_well_formed();
        seen.batch = scanner.line_was_batch();
        seen.bytes = scanner.line_bytes();
      }
    }
  }
  return seen;
}

TEST(MessageScannerTest, WhatEachLineSaysAtItsTopLevel) {
  const struct {
    std::string_view line;
    bool well_formed;
    std::string_view method;  // of the last message
    std::string_view id;
    bool request;
    bool response;
    size_t messages;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true, "tools/list", "1", true, false,
       1},
      {R"({"method":"a","params":{"id":2,"method":"b","result":1}})", true, "a", "", false, false,
       1},
      {R"({"id":"x\"y","result":{"content":[{"text":"}{]["}]}})", true, "", R"("x\"y")", false,
       true, 1},
      {R"({"id":-7,"error":{"code":1}})", true, "", "-7", false, true, 1},
      {R"({"id":null,"result":null})", true, "", "", false, false, 1},
      {R"({"method":"m","id":1,"id":{"a":1}})", true, "m", "", false, false, 1},
      {R"([{"id":1,"method":"a"},7,{"id":2,"method":"b"}])", true, "b", "2", true, false, 2},
      {R"( {"id" : 3 , "method" : "c" } )"
       "\r",
       true, "c", "3", true, false, 1},
      {R"({"id":1,"method":"m",})", false, "", "", false, false, 0},
      {R"({"id":1,"method":"m"}x)", false, "m", "1", true, false, 1},
      {R"({"id":1,"method":"m")", false, "", "", false, false, 0},
      {R"({"id":1,"method":"\q"})", false, "", "", false, false, 0},
      {R"({"id":tru,"method":"m"})", false, "", "", false, false, 0},
      {"", false, "", "", false, false, 0},
      {"42", true, "", "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string(c.line) + "\n";
    for (const size_t piece : {text.size(), size_t{1}, size_t{3}}) {
      const Seen seen = ScanLine(text, piece);
      EXPECT_EQ(seen.well_formed, c.well_formed);
      EXPECT_EQ(seen.bytes, c.line.size());
      ASSERT_EQ(seen.messages.size(), c.messages);
      if (c.messages == 0) continue;
      const MessageFacts& last = seen.messages.back();
      EXPECT_EQ(last.method, c.method);
      EXPECT_EQ(last.id, c.id);
      EXPECT_EQ(last.IsRequest(), c.request);
      EXPECT_EQ(last.IsResponse(), c.response);
      if (!c.id.empty() && !seen.batch) {
        EXPECT_EQ(text.substr(last.id_begin, last.id_end - last.id_begin), c.id);
      }
    }
  }
}

TEST(MessageScannerTest, LongValuesAreNotKept) {
  const std::string long_id(kMaxIdBytes, '1');
  const std::string long_method(kMaxMethodBytes + 1, 'm');
  const Seen seen = ScanLine(R"({"id":)" + long_id + R"(,"method":")" + long_method +
                                 R"(","params":{"blob":")" + std::string(4 << 20, 'x') + "\"}}\n",
                             65536);
  ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.messages[0].id, long_id);
  EXPECT_TRUE(seen.messages[0].has_method);
  EXPECT_EQ(seen.messages[0].method, "");
  EXPECT_TRUE(seen.well_formed);

  // A longer id is kept for an answer, which may spell it so, but makes no request followed.
  const std::string spelled_id(kMaxSpelledIdBytes, '2');
  const Seen longer = ScanLine(R"({"id":)" + spelled_id + R"(,"method":"m"})" + "\n", 100);
  ASSERT_EQ(longer.messages.size(), 1u);
  EXPECT_EQ(longer.messages[0].id, spelled_id);
  EXPECT_FALSE(longer.messages[0].IsRequest());
  const Seen too_long = ScanLine(R"({"id":)" + spelled_id + R"(3,"result":1})" + "\n", 100);
  EXPECT_FALSE(too_long.messages[0].IsResponse());
}

// Plain bytes are looked at sixteen at a time: a quotation mark, a backslash or a control byte
// at any place of a block still counts.
TEST(MessageScannerTest, EveryStringByteCountsWhereverItFalls) {
  for (size_t before = 0; before < 40; ++before) {
    for (const std::string_view special : {"\\\"", "\\\\", "\""}) {
      // A char, not a one-byte literal, before the first std::string: GCC 12's -Wrestrict
      // takes the literal's concatenation for an overlapping copy in a Release build.
      const std::string id =
          '"' + std::string(before, 'a') + std::string(special) + std::string(40, 'b') + '"';
      SCOPED_TRACE(id);
      const Seen seen = ScanLine(R"({"id":)" + id + R"(,"method":"m"})" + "\n", 1 << 10);
      if (special == "\"") {
        // The string ends early and the rest is no JSON.
        EXPECT_FALSE(seen.well_formed);
        continue;
      }
      ASSERT_EQ(seen.messages.size(), 1u);
      EXPECT_EQ(seen.messages[0].id, id);
    }
    const Seen control = ScanLine("{\"id\":\"" + std::string(before, 'a') + "\t\"}\n", 1 << 10);
    EXPECT_FALSE(control.well_formed);
  }
}

TEST(MessageScannerTest, CanonicalIds) {
  EXPECT_EQ(CanonicalId(R"("a\/b\u0041<")"), R"("a/bA\u003C")");
  EXPECT_EQ(CanonicalId("-0"), "-0");
  EXPECT_EQ(CanonicalId("0"), "0");
  EXPECT_EQ(CanonicalId("-12"), "-12");
  EXPECT_EQ(CanonicalId("2147483647"), "2147483647");
  EXPECT_EQ(CanonicalId("01"), std::nullopt);
  EXPECT_EQ(CanonicalId(R"("plain id/1")"), R"("plain id/1")");
  EXPECT_EQ(CanonicalId("\"caf\xC3\xA9\""), "\"caf\xC3\xA9\"");
  EXPECT_EQ(CanonicalId("17"), "17");
  EXPECT_EQ(CanonicalId("1e3"), "1e3");
  EXPECT_EQ(CanonicalId("null"), std::nullopt);
  EXPECT_EQ(CanonicalId("\"\xFF\""), std::nullopt);
}

// A cancellation names its request in params.requestId; the same member anywhere else is not it.
TEST(MessageScannerTest, TheRequestACancellationNames) {
  const struct {
    std::string_view line;
    std::string_view request_id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3e+09}})",
       "3e+09"},
      {R"({"params":{"reason":"x","requestId":"a\"b"},"method":"notifications/cancelled"})",
       R"("a\"b")"},
      {R"({"method":"m","params":{"deeper":{"requestId":1}}})", ""},
      {R"({"method":"m","result":{"requestId":1},"params":[{"requestId":2}]})", ""},
      {R"({"method":"m","params":{"requestId":{"a":1}}})", ""},
      {R"([{"method":"a","params":{"requestId":1}},{"method":"b"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string(c.line) + "\n";
    for (const size_t piece : {text.size(), size_t{1}}) {
      const Seen seen = ScanLine(text, piece);
      ASSERT_FALSE(seen.messages.empty());
      EXPECT_EQ(seen.messages.back().request_id, c.request_id);
    }
  }
}

// Ids are the same request when their JSON values are equal, however they are spelled.
TEST(MessageScannerTest, IdKeysCompareByValue) {
  const std::vector<std::vector<std::string_view>> same = {
      {"3000000000", "3e+09", "3E9", "3000000000.0", "30e8", "0.3e10"},
      {"2147483648", "2147483648.0", "2.147483648e9"},
      {"1734000000000", "1.734e12", "1734000000000.000"},
      {"100", "1e2", "1E+2", "10e1", "1000e-1"},
      {"0", "-0", "0.0", "-0e5", "0e-7"},
      {"-12", "-1.2e1", "-120e-1"},
      {"9007199254740993", "9007199254740993.0", "9.007199254740993e15"},
      {"0.5", "5e-1", "50E-2"},
      {"1e400", "10e399"},
      {R"("a")", R"("\u0061")"},
      {R"("é")", R"("\u00e9")", R"("\u00E9")"},
      {R"("😀")", R"("\ud83d\ude00")"},
      {R"("a/b")", R"("a\/b")"},
      {R"("")"},
  };
  const std::vector<std::string_view> unusable = {
      "", "01", "1.", ".5", "1e", "-", "null", "true", R"("a)", R"("\x")", R"("\u12")", "{}"};
  std::vector<std::string> keys;
  for (const auto& group : same) {
    const std::optional<std::string> first = IdKey(group[0]);
    ASSERT_TRUE(first) << group[0];
    for (const std::string_view spelling : group) EXPECT_EQ(IdKey(spelling), first) << spelling;
    keys.push_back(*first);
  }
  // Different values, a number and the string of its digits included, never share a key.
  EXPECT_NE(IdKey("9007199254740992"), IdKey("9007199254740993"));
  EXPECT_NE(IdKey("1"), IdKey(R"("1")"));
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
  }
  for (const std::string_view raw : unusable) EXPECT_EQ(IdKey(raw), std::nullopt) << raw;
}

}  // namespace
}  // namespace halvoren
