#include "rpc/message_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace halvoren {
namespace {

struct Seen {
  std::vector<MessageFacts> messages;
  bool well_formed = false;
  bool batch = false;
  uint64_t bytes = 0;
};

// Scans `text` (one line and its line feed, or more: the last line's verdict is kept) in pieces
// of `piece` bytes.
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
  const std::string spelled_id = '"' + std::string(kMaxSpelledIdBytes - 2, 'a') + '"';
  const Seen longer = ScanLine(R"({"id":)" + spelled_id + R"(,"method":"m"})" + "\n", 100);
  ASSERT_EQ(longer.messages.size(), 1u);
  EXPECT_EQ(longer.messages[0].id, spelled_id);
  EXPECT_FALSE(longer.messages[0].IsRequest());
  const Seen too_long =
      ScanLine(R"({"id":"a)" + spelled_id.substr(1) + R"(,"result":1})" + "\n", 100);
  ASSERT_EQ(too_long.messages.size(), 1u);
  EXPECT_FALSE(too_long.messages[0].IsResponse());
}

// Plain bytes are looked at sixteen at a time: a quotation mark, a backslash, a control byte or
// a byte past ASCII at any place of a block, or of a read, still counts.
TEST(MessageScannerTest, EveryStringByteCountsWhereverItFalls) {
  const struct {
    std::string_view bytes;
    bool json;
  } kSpecials[] = {
      {"\\\"", true},
      {"\\\\", true},
      {"\"", false},  // the string ends early and the rest is no JSON
      {"\t", false},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBB\xBF\xF4\x8F\xBF\xBF\xED\x9F\xBF\xE0\xA0\x80", true},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xC3\xA9\xA9", false},
      {"\xE2\x82", false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
  };
  for (size_t before = 0; before < 40; ++before) {
    for (const auto& special : kSpecials) {
      // A char, not a one-byte literal, before the first std::string: GCC 12's -Wrestrict
      // takes the literal's concatenation for an overlapping copy in a Release build.
      const std::string id =
          '"' + std::string(before, 'a') + std::string(special.bytes) + std::string(40, 'b') + '"';
      SCOPED_TRACE(id);
      const std::string line = R"({"id":)" + id + R"(,"method":"m"})";
      ASSERT_EQ(ParseJson(line).has_value(), special.json);
      for (const size_t piece : {size_t{1} << 10, size_t{7}}) {
        const Seen seen = ScanLine(line + "\n", piece);
        EXPECT_EQ(seen.well_formed, special.json) << "in pieces of " << piece;
        if (!special.json) continue;
        ASSERT_EQ(seen.messages.size(), 1u);
        EXPECT_EQ(seen.messages[0].id, id);
      }
    }
  }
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

// The facts of a message as one text, the members that are set in their order, for a table.
std::string Described(const MessageFacts& facts) {
  std::string text;
  const auto add = [&text](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    if (!text.empty()) text += ' ';
    text += name;
    text += '=';
    text += value;
  };
  add("id", facts.id);
  add("method", facts.method);
  add("result", facts.has_result ? "1" : "");
  add("error", facts.has_error ? "1" : "");
  add("request_id", facts.request_id);
  add("params_name", facts.params_name);
  add("params_protocol_version", facts.params_protocol_version);
  add("params_progress_token", facts.params_progress_token);
  add("meta_progress_token", facts.meta_progress_token);
  add("meta_traceparent", facts.meta_traceparent);
  add("meta_protocol_version", facts.meta_protocol_version);
  add("meta_subscription_id", facts.meta_subscription_id);
  add("result_protocol_version", facts.result_protocol_version);
  add("result_is_error", facts.result_is_error ? "1" : "");
  add("result_subscription_id", facts.result_subscription_id);
  add("error_code", facts.error_code);
  add("error_message", facts.error_message);
  add("error_message_cut", facts.error_message_cut ? "1" : "");
  return text;
}

// The line's messages described, the line given in two reads cut at `at`.
std::vector<std::string> DescribedWhenCutAt(std::string_view text, size_t at) {
  MessageScanner scanner;
  std::vector<std::string> described;
  for (const std::string_view chunk : {text.substr(0, at), text.substr(at)}) {
    size_t pos = 0;
    for (;;) {
      const MessageScanner::Event event = scanner.Scan(chunk, pos);
      if (event == MessageScanner::Event::kNone) break;
      if (event == MessageScanner::Event::kMessage) described.push_back(Described(scanner.facts()));
    }
  }
  return described;
}

// Members below the top are followed at exactly their paths, whatever the reads they come in.
TEST(MessageScannerTest, MembersBelowTheTopAtTheirPathsOnly) {
  const struct {
    std::string_view line;
    std::vector<std::string_view> messages;
  } cases[] = {
      // A tool call asking for progress, in a trace; the same names inside its arguments are
      // not it.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":)"
       R"({"name":"decoy","_meta":{"progressToken":9},"protocolVersion":"x"},"_meta":)"
       R"({"progressToken":"tok","traceparent":"00-0af7651916cd43dd8448eb211c80319c-)"
       R"(b7ad6b7169203331-01"}}})",
       {R"(id=1 method=tools/call params_name=echo meta_progress_token="tok" )"
        "meta_traceparent=00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}},
      {R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
       R"("capabilities":{"protocolVersion":"no"},"clientInfo":{"name":"client"}}})",
       {"id=0 method=initialize params_protocol_version=2025-06-18"}},
      {R"({"method":"notifications/progress","params":{"progressToken":-1.5e3,"progress":1}})",
       {"method=notifications/progress params_progress_token=-1.5e3"}},
      {R"({"id":"r","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/)"
       R"(protocolVersion":"2026-07-28","io.modelcontextprotocol/subscriptionId":7}}})",
       {R"(id="r" method=tools/list meta_protocol_version=2026-07-28 meta_subscription_id=7)"}},
      // Keys with escapes; decoded strings have theirs undone, raw ones keep them.
      {R"({"id":1,"method":"m","params":{"n\u0061me":"a\u00e9\/b","\u005fmeta":)"
       R"({"io.modelcontextprotocol\/protocolVersion":"v","progress\u0054oken":"\u0041"}}})",
       {"id=1 method=m params_name=a\xC3\xA9/b meta_progress_token=\"\\u0041\" "
        "meta_protocol_version=v"}},
      // The answer to an initialize; the same member in serverInfo is not it.
      {R"({"id":0,"result":{"serverInfo":{"protocolVersion":"no"},"protocolVersion":)"
       R"("2025-06-18","instructions":"protocolVersion"}})",
       {"id=0 result=1 result_protocol_version=2025-06-18"}},
      {R"({"id":2,"result":{"content":[{"isError":true}],"isError":true}})",
       {"id=2 result=1 result_is_error=1"}},
      {R"({"id":2,"result":{"isError":true,"isError":false}})", {"id=2 result=1"}},
      {R"({"id":2,"result":{"isError":"true"}})", {"id=2 result=1"}},
      {R"({"id":2,"result":{"isError":1,"x":{"isError":true}}})", {"id=2 result=1"}},
      {R"({"id":2,"result":{"isError":{"isError":true}}})", {"id=2 result=1"}},
      {R"({"id":2,"result":{"isError":null},"isError":true})", {"id=2 result=1"}},
      // A listen stream's acknowledgement, and members like it elsewhere that are not one.
      {R"({"id":5,"result":{"_meta":{"io.modelcontextprotocol/subscriptionId":5}}})",
       {"id=5 result=1 result_subscription_id=5"}},
      {R"({"id":5,"result":{"_meta":{"io.modelcontextprotocol\/subscription\u0049d":"s\"1"}}})",
       {R"(id=5 result=1 result_subscription_id="s\"1")"}},
      {R"({"id":5,"result":{"x":{"io.modelcontextprotocol/subscriptionId":99},"_meta":{}}})",
       {"id=5 result=1"}},
      {R"({"id":5,"result":{"io.modelcontextprotocol/subscriptionId":99}})", {"id=5 result=1"}},
      {R"({"id":5,"_meta":{"io.modelcontextprotocol/subscriptionId":99},"result":{}})",
       {"id=5 result=1"}},
      {R"({"id":5,"result":{"_meta":{"x":{"io.modelcontextprotocol/subscriptionId":99}}}})",
       {"id=5 result=1"}},
      {R"({"id":5,"result":{"_meta":[{"io.modelcontextprotocol/subscriptionId":99}]}})",
       {"id=5 result=1"}},
      {R"({"id":5,"result":{"_meta":{"io.modelcontextprotocol/subscriptionIdX":99}}})",
       {"id=5 result=1"}},
      {R"({"id":5,"result":{"_meta":{"io.modelcontextprotocol/subscriptionId":null}}})",
       {"id=5 result=1"}},
      {R"({"id":5,"result":{"_meta":{"io.modelcontextprotocol/subscriptionId":1}},"result":{}})",
       {"id=5 result=1"}},
      {R"({"id":5,"params":{"_meta":{"io.modelcontextprotocol/subscriptionId":1}},"result":1})",
       {"id=5 result=1 meta_subscription_id=1"}},
      // A refusal; the same members in its data are not it.
      {R"({"id":3,"error":{"data":{"code":1,"message":"decoy"},"code":-32602,"message":)"
       R"("Unsupported protocol version\n\u00e9 \ud83d\ude00"}})",
       {"id=3 error=1 error_code=-32602 error_message=Unsupported protocol version\n\xC3\xA9 "
        "\xF0\x9F\x98\x80"}},
      {R"({"id":3,"error":{"code":"-1","message":7}})", {"id=3 error=1"}},
      {R"({"id":3,"error":{"code":1e2,"message":""},"result":{"isError":true}})",
       {"id=3 result=1 error=1 result_is_error=1 error_code=1e2"}},
      {R"({"error":{"code":1,"message":"m"},"error":null,"id":3})", {"id=3 error=1"}},
      // Each message of a batch has its own facts.
      {R"([{"id":1,"method":"tools/call","params":{"name":"a","_meta":{"progressToken":1}}},)"
       R"({"id":2,"method":"tools/call","params":{"name":"b"}},{"id":3,"method":"ping"}])",
       {"id=1 method=tools/call params_name=a meta_progress_token=1",
        "id=2 method=tools/call params_name=b", "id=3 method=ping"}},
      {R"([{"id":1,"error":{"code":-1,"message":"no"}},{"id":2,"result":{"isError":true}}])",
       {"id=1 error=1 error_code=-1 error_message=no", "id=2 result=1 result_is_error=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(ParseJson(c.line).has_value());
    const std::string text = std::string(c.line) + "\n";
    const std::vector<std::string> expected(c.messages.begin(), c.messages.end());
    for (size_t at = 0; at <= text.size(); ++at) {
      ASSERT_EQ(DescribedWhenCutAt(text, at), expected) << "cut at " << at;
    }
    std::vector<std::string> byte_by_byte;
    for (const MessageFacts& facts : ScanLine(text, 1).messages) {
      byte_by_byte.push_back(Described(facts));
    }
    EXPECT_EQ(byte_by_byte, expected);
  }
}

// A value longer than its bound is none, but for an error's message, which keeps its head cut
// where a character begins. The bound counts decoded bytes.
TEST(MessageScannerTest, LongMembersBelowTheTop) {
  const std::string name(kMaxNameBytes, 'n');
  const std::string token = '"' + std::string(kMaxSpelledIdBytes - 2, 't') + '"';
  const std::string e_acute = "\xC3\xA9";
  std::string decoded_message = "a";
  std::string escaped_message = "a";
  for (int i = 0; i < 300; ++i) {
    decoded_message += e_acute;
    escaped_message += "\\u00e9";
  }
  // 'a' and 255 of the 256th 2-byte character fit; the last one would straddle the bound.
  const std::string head = decoded_message.substr(0, kMaxErrorMessageBytes - 1);
  const std::string whole_message(kMaxErrorMessageBytes, 'm');
  const struct {
    std::string line;
    std::string described;
  } cases[] = {
      {R"({"method":"tools/call","params":{"name":")" + name + R"("}})",
       "method=tools/call params_name=" + name},
      {R"({"method":"tools/call","params":{"name":")" + name + R"(x"}})", "method=tools/call"},
      {R"({"method":"tools/call","params":{"name":"\u0041)" + name.substr(1) + R"("}})",
       "method=tools/call params_name=A" + name.substr(1)},
      {R"({"method":"tools/call","params":{"name":"\u0041)" + name + R"("}})", "method=tools/call"},
      {R"({"method":"m","params":{"_meta":{"progressToken":)" + token + "}}}",
       "method=m meta_progress_token=" + token},
      {R"({"method":"m","params":{"_meta":{"progressToken":"t)" + token.substr(1) + "}}}",
       "method=m"},
      {R"({"method":"m","params":{"progressToken":1.)" + std::string(kMaxSpelledIdBytes - 1, '0') +
           "}}",
       "method=m"},
      {R"({"error":{"message":")" + whole_message + R"("}})",
       "error=1 error_message=" + whole_message},
      {R"({"error":{"message":")" + decoded_message + R"("}})",
       "error=1 error_message=" + head + " error_message_cut=1"},
      {R"({"error":{"message":")" + escaped_message + R"("}})",
       "error=1 error_message=" + head + " error_message_cut=1"},
      {R"({"error":{"message":")" + std::string(4 << 20, 'x') + R"(","code":-32000}})",
       "error=1 error_code=-32000 error_message=" + std::string(kMaxErrorMessageBytes, 'x') +
           " error_message_cut=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    ASSERT_TRUE(ParseJson(c.line).has_value());
    const std::string text = c.line + "\n";
    for (const size_t piece : {text.size(), size_t{7}, size_t{4096}}) {
      const Seen seen = ScanLine(text, piece);
      ASSERT_EQ(seen.messages.size(), 1u);
      EXPECT_EQ(Described(seen.messages[0]), c.described) << "in pieces of " << piece;
    }
    if (text.size() > 4096) continue;
    for (size_t at = 0; at <= text.size(); ++at) {
      ASSERT_EQ(DescribedWhenCutAt(text, at), std::vector<std::string>{c.described})
          << "cut at " << at;
    }
  }
}

// One rule for what a JSON line is: the strict reader's (ParseJson), which the control record and
// the hello reply are read by. Each line here is one where the scanner once judged otherwise.
TEST(MessageScannerTest, JudgesEveryLineAsTheStrictReaderDoes) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string request = R"({"id":0,"method":""})";
  const auto with_id = [](std::string_view id) {
    return R"({"id":)" + std::string(id) + R"(,"method":"m"})";
  };
  // Numbers too long to be kept as an id.
  const auto with_param = [](std::string_view number) {
    return R"({"id":1,"method":"m","params":)" + std::string(number) + "}";
  };
  const auto with_string = [](std::string_view text) {
    return R"({"id":1,"method":"m","params":")" + std::string(text) + "\"}";
  };
  const std::string overflow_bound =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
      "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
      "559699508093042880177904174497792";
  std::string below_bound = overflow_bound;
  below_bound.back() = '1';
  const std::string deepest = std::string(199, '[') + std::string(199, ']');
  const struct {
    std::string line;
    bool json;
    bool request;
  } cases[] = {
      // A byte order mark opens the line, and nowhere else.
      {bom + request, true, true},
      {bom + " \t" + request + "\r", true, true},
      {bom + "[" + request + "]", true, true},
      {" " + bom + request, false, false},
      {bom.substr(0, 2) + request, false, false},
      {bom + bom + request, false, false},
      {bom, false, false},
      // Strings are well-formed UTF-8.
      {with_string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \x7F"), true, true},
      {with_string("\x80"), false, false},
      {with_string("\xC0\xAF"), false, false},
      {with_string("\xC3"), false, false},
      {with_string("\xE2\x82"), false, false},
      {with_string("\xE0\x9F\xBF"), false, false},
      {with_string("\xED\xA0\x80"), false, false},
      {with_string("\xF0\x8F\xBF\xBF"), false, false},
      {with_string("\xF4\x90\x80\x80"), false, false},
      {with_string("\xF5\x80\x80\x80"), false, false},
      {with_string("\xFF"), false, false},
      {with_string("\xC3\\n"), false, false},
      // A surrogate escape comes in a pair, high then low.
      {with_string("\\ud83d\\ude00"), true, true},
      {with_string("\\uD83D\\uDE00\\u0000"), true, true},
      {with_string("\\ud800"), false, false},
      {with_string("\\udc00"), false, false},
      {with_string("\\ude00\\ud83d"), false, false},
      {with_string("\\ud800\\u0041"), false, false},
      {with_string("\\ud800x"), false, false},
      {with_string("\\ud800\\n"), false, false},
      {with_string("\\ud800\\ud800\\udc00"), false, false},
      // Numbers by the grammar, and none that overflows a double.
      {with_id("-0"), true, true},
      {with_id("0.0e-0"), true, true},
      {with_id("1E+2"), true, true},
      {with_id("123456789012345678901234567890"), true, true},
      {with_id("1e-400"), true, true},
      {with_id("1e308"), true, true},
      {with_id("0.001e311"), true, true},
      {with_id("1.7976931348623158e308"), true, true},
      {with_param(below_bound), true, true},
      {with_param("0.000" + below_bound + "e312"), true, true},
      {with_id("0e99999999999999999999"), true, true},
      {with_id("01"), false, false},
      {with_id("-01"), false, false},
      {with_id("1."), false, false},
      {with_id(".5"), false, false},
      {with_id("-"), false, false},
      {with_id("1e"), false, false},
      {with_id("1e+"), false, false},
      {with_id("+1"), false, false},
      {with_id("1.2.3"), false, false},
      {with_id("--1"), false, false},
      {with_id("1e5e5"), false, false},
      {with_id("1-2"), false, false},
      {with_id("1e309"), false, false},
      {with_id("0.1e310"), false, false},
      {with_id("1000e306"), false, false},
      {with_id("1.79769313486231581e308"), false, false},
      {with_param(overflow_bound), false, false},
      {with_param(overflow_bound + "0e-1"), false, false},
      {with_param("0.000" + overflow_bound + "e312"), false, false},
      // A char first: GCC 12's -Wrestrict misreads a one-byte literal there in Release builds.
      {with_param('1' + std::string(400, '0')), false, false},
      {with_id("1e99999999999999999999"), false, false},
      // The line ends inside a number that has broken it already.
      {"-0-1", false, false},
      {"1.2.3", false, false},
      {"1e309", false, false},
      {"-", false, false},
      // Keys and the method are read with their escapes decoded.
      {R"({"\u0069d":1,"method":"m"})", true, true},
      {R"({"id":1,"\u006Dethod":"m"})", true, true},
      {R"({"i\u0064":1,"m\u0065thod":"m"})", true, true},
      // What they agreed on already stays so.
      {"", false, false},
      {" \t\r", false, false},
      {"{}\r", true, false},
      {with_string("\t"), false, false},
      {with_string(std::string(1, '\0')), false, false},
      {request + std::string(1, '\0'), false, false},
      {R"({"id":1,"method":"m","id":null})", true, false},
      {R"({"method":1,"id":1,"method":"m"})", true, true},
      {deepest, true, false},
      {"[" + deepest + "]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseJson(c.line).has_value(), c.json);
    const std::string text = c.line + "\n";
    for (const size_t piece : {text.size(), size_t{1}, size_t{2}, size_t{5}}) {
      const Seen seen = ScanLine(text, piece);
      EXPECT_EQ(seen.well_formed, c.json) << "in pieces of " << piece;
      EXPECT_EQ(!seen.messages.empty() && seen.messages.back().IsRequest() && seen.well_formed,
                c.request)
          << "in pieces of " << piece;
    }
  }
}

// A line is judged on its own bytes: a word too long for a literal, or a lead byte that ends the
// line before, once carried over to the next line.
TEST(MessageScannerTest, JudgesEachLineWhateverTheLineBefore) {
  const std::string request = R"({"id":1,"method":"m"})";
  // Long enough for the sixteen-byte blocks, which looked at the three bytes before the string.
  const std::string string_line = "\"\x80" + std::string(20, 'a') + '"';
  const struct {
    std::string before;
    std::string line;
    bool json;
    bool request;
  } cases[] = {
      {"abcdefg", request, true, true},
      {R"({"id":1,"method":"m","params":undefined})", request, true, true},
      {"undefined", "[" + request + "]", true, true},
      {"abcdefg", "7", true, false},
      {"\xF3", string_line, false, false},
      {"\xFF", string_line, false, false},
      {"\xF0\x9F\x98", string_line, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " / " + c.line);
    ASSERT_EQ(ParseJson(c.line).has_value(), c.json);
    const std::string text = c.before + "\n" + c.line + "\n";
    for (const size_t piece : {text.size(), size_t{1}, size_t{5}}) {
      const Seen seen = ScanLine(text, piece);
      EXPECT_EQ(seen.well_formed, c.json) << "in pieces of " << piece;
      EXPECT_EQ(!seen.messages.empty() && seen.messages.back().IsRequest() && seen.well_formed,
                c.request)
          << "in pieces of " << piece;
    }
  }
}

// The method as the reader gives it, escapes decoded: what a session compares.
TEST(MessageScannerTest, MethodIsDecoded) {
  const struct {
    std::string_view line;
    std::string_view method;
  } cases[] = {
      {R"({"method":"tools\/list"})", "tools/list"},
      {R"({"method":"initiali\u007Ae"})", "initialize"},
      {R"({"method":"\u00e9\u20ac\ud83d\ude00 \"\\\b\f\n\r\t"})",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \"\\\b\f\n\r\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<JsonValue> value = ParseJson(c.line);
    ASSERT_TRUE(value.has_value());
    const std::string* method = StringMemberOf(*AsObject(*value), "method");
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(*method, c.method);
    const Seen seen = ScanLine(std::string(c.line) + "\n", 1);
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].method, c.method);
  }
}

}  // namespace
}  // namespace halvoren
