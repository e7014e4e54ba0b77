#include "rpc/message_scanner.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvoren
