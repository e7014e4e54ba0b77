#include "control/control_record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvoren {
namespace {

using namespace std::string_view_literals;

struct ValidCase {
  std::string_view text;
  std::string_view channel;
  int32_t pid;
  int32_t protocol;
};

TEST(ParseControlRecordTest, AcceptsValidRecords) {
  const ValidCase kCases[] = {
      {R"({"channel":"/run/h/control.sock","pid":42,"protocol":1})", "/run/h/control.sock", 42, 1},
      {R"({"protocol":1,"pid":42,"channel":"c"})", "c", 42, 1},
      // The protocol is judged later, after the liveness check.
      {R"({"channel":"c","pid":1,"protocol":2})", "c", 1, 2},
      {R"({"channel":"c","pid":1,"protocol":0})", "c", 1, 0},
      {R"({"channel":"c","pid":1,"protocol":-2147483648})", "c", 1, -2147483648},
      {R"({"channel":"c","pid":2147483647,"protocol":1})", "c", 2147483647, 1},
      {R"({"channel":"c","pid":7,"protocol":1,"version":"9.1","extra":[1,{"a":null}],)"
       R"("flag":true,"n":null,"f":1.5,"o":{"channel":""}})",
       "c", 7, 1},
      {R"({"channel":"old","pid":-1,"protocol":"x","channel":"new","pid":9,"protocol":1})", "new",
       9, 1},
      {"\xEF\xBB\xBF{\"channel\":\"c\",\"pid\":3,\"protocol\":1}", "c", 3, 1},
      {" \r\n\t{\"channel\":\"c\",\"pid\":3,\"protocol\":1}\r\n", "c", 3, 1},
      {R"({"channel":"a\u0000b","pid":3,"protocol":1})", "a\0b"sv, 3, 1},
      {R"({"channel":"caf\u00e9\/x","pid":3,"protocol":1})", "caf\xC3\xA9/x", 3, 1},
  };
  for (const ValidCase& c : kCases) {
    const std::optional<ControlRecord> record = ParseControlRecord(c.text);
    ASSERT_TRUE(record) << c.text;
    EXPECT_EQ(record->channel, c.channel) << c.text;
    EXPECT_EQ(record->pid, c.pid) << c.text;
    EXPECT_EQ(record->protocol, c.protocol) << c.text;
  }
}

TEST(ParseControlRecordTest, RefusesInvalidRecords) {
  const std::string_view kCases[] = {
      "",
      " \n",
      "[]",
      "42",
      R"("x")",
      "null",
      "{}",
      R"({"channel":"c","pid":1})",
      R"({"channel":"c","protocol":1})",
      R"({"pid":1,"protocol":1})",
      R"({"channel":"c","pid":1.0,"protocol":1})",
      R"({"channel":"c","pid":"123","protocol":1})",
      R"({"channel":"c","pid":0,"protocol":1})",
      R"({"channel":"c","pid":-7,"protocol":1})",
      R"({"channel":"c","pid":2147483648,"protocol":1})",
      R"({"channel":"c","pid":1e1,"protocol":1})",
      R"({"channel":"c","pid":null,"protocol":1})",
      R"({"channel":"c","pid":1,"protocol":1.0})",
      R"({"channel":"c","pid":1,"protocol":"1"})",
      R"({"channel":"c","pid":1,"protocol":true})",
      R"({"channel":"","pid":1,"protocol":1})",
      R"({"channel":5,"pid":1,"protocol":1})",
      R"({"channel":["c"],"pid":1,"protocol":1})",
      R"({"channel":"c","pid":1,"protocol":1,"channel":""})",
      R"({"channel":"c","pid":1,"protocol":1,})",
      R"({"channel":"c","pid":1,"protocol":1} {})",
      R"({"channel":"c","pid":1,"protocol":1} // browser)",
      "{\"channel\":\"c\xFF\",\"pid\":1,\"protocol\":1}",
      "{\"channel\":\"\xC3\x28\",\"pid\":1,\"protocol\":1}",
      "{\"channel\":\"c\",\"pid\":1,\"protocol\":1,\"x\":\"\xED\xA0\x80\"}",
      "{\"channel\":\"c\",\"pid\":1,\"protocol\":1}\0"sv,
      "\xEF\xBB",
  };
  for (std::string_view text : kCases) {
    EXPECT_EQ(ParseControlRecord(text), std::nullopt) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace halvoren
