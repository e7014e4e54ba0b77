/*
 * Pins the exact bytes of the check report line and the code, message and exit status of each
 * failure row. Both tests walk a table of literal cases and compare it with what BuildCheckReport
 * or RowOf returns. Neither records a failure, so no state passes between them and their order
 * does not matter.
 */
#include "report/failure_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace halvoren {
namespace {

// The first five fields are the arguments of BuildCheckReport in order; expected_line is the whole
// output, line feed included.
struct ReportCase {
  bool ok;
  std::string_view code;
  std::string_view message;
  int32_t tools;
  std::string_view browser_version;
  std::string_view expected_line;
};

TEST(BuildCheckReportTest, WritesEachShapeByteForByte) {
  const ReportCase kCases[] = {
      {false, "CHANNEL_FOREIGN", "The browser channel belongs to another user.", 0, "",
       "{\"error\":\"CHANNEL_FOREIGN\",\"message\":\"The browser channel belongs to another "
       "user.\",\"ok\":false}\n"},
      {false, "HELLO_FAILED", "hello failed: ", 0, "",
       "{\"error\":\"HELLO_FAILED\",\"message\":\"hello failed: \",\"ok\":false}\n"},
      {false, "HELLO_FAILED", "hello failed: bad \"token\"\n<\\>\t\x01\xE2\x80\xA8\xFF", 0, "",
       "{\"error\":\"HELLO_FAILED\",\"message\":\"hello failed: bad \\\"token\\\"\\n\\u003C\\\\>"
       "\\t\\u0001\\u2028\xEF\xBF\xBD\",\"ok\":false}\n"},
      // The fields of the other shape are left out, whatever they hold.
      {false, "MCP_FAILED", "m", 23, "9.9",
       "{\"error\":\"MCP_FAILED\",\"message\":\"m\",\"ok\":false}\n"},
      {true, "", "", 23, "", "{\"browserVersion\":\"\",\"ok\":true,\"tools\":23}\n"},
      {true, "CONTROL_DAMAGED", "ignored", 23, "Halvoren 1.4.2",
       "{\"browserVersion\":\"Halvoren 1.4.2\",\"ok\":true,\"tools\":23}\n"},
      {true, "", "", 23, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 <b>\xE2\x80\xA9",
       "{\"browserVersion\":\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \\u003Cb>\\u2029\",\"ok\":true,"
       "\"tools\":23}\n"},
  };
  for (const ReportCase& c : kCases) {
    // PrintToString shows control bytes and invalid UTF-8 in escaped form, so a mismatch stays
    // readable in the log.
    EXPECT_EQ(BuildCheckReport(c.ok, c.code, c.message, c.tools, c.browser_version),
              c.expected_line)
        << "ok " << c.ok << ", message " << testing::PrintToString(c.message) << ", version "
        << testing::PrintToString(c.browser_version);
  }
}

struct RowCase {
  Failure failure;
  std::string_view code;
  std::string_view message;
  int exit_status;
};

// Repeats the table literally instead of deriving it, so that a row moved or an enumerator
// inserted out of step fails here. Nothing compares the number of cases with the enum: a new
// failure needs its own case to be covered.
TEST(FailureRowTest, EachFailureHasItsCodeMessageAndExitStatus) {
  const RowCase kCases[] = {
      {Failure::kNoControlRecord, "BROWSER_NOT_RUNNING",
       "The Halvoren browser is not running (no control.json).", 2},
      {Failure::kControlDamaged, "CONTROL_DAMAGED",
       "control.json is damaged. Restart the Halvoren browser.", 1},
      {Failure::kBrowserNotRunning, "BROWSER_NOT_RUNNING", "The Halvoren browser is not running.",
       2},
      {Failure::kProtocolMismatch, "PROTOCOL_MISMATCH",
       "Protocol mismatch between the browser and this shim. Update the Halvoren browser.", 1},
      {Failure::kChannelUnexpected, "CHANNEL_FOREIGN",
       "control.json points to an unexpected channel.", 1},
      {Failure::kChannelMissing, "CHANNEL_UNREACHABLE",
       "The browser channel is missing. Restart the Halvoren browser.", 2},
      {Failure::kChannelOtherUser, "CHANNEL_FOREIGN",
       "The browser channel belongs to another user.", 1},
      {Failure::kTokenMissing, "BROWSER_NOT_RUNNING",
       "control.token is missing. Restart the Halvoren browser.", 2},
      {Failure::kSocketFailed, "CHANNEL_UNREACHABLE", "Could not create a socket.", 1},
      {Failure::kConnectFailed, "CHANNEL_UNREACHABLE", "Could not connect to the browser channel.",
       2},
      {Failure::kHelloNotSent, "HELLO_FAILED", "Could not send hello.", 1},
      {Failure::kHelloNoReply, "HELLO_FAILED", "The browser closed the connection during hello.",
       1},
      // The browser's own words follow this prefix.
      {Failure::kHelloRefused, "HELLO_FAILED", "hello failed: ", 1},
      {Failure::kInitializeUnanswered, "MCP_FAILED", "The browser did not answer initialize.", 1},
      {Failure::kToolsListUnanswered, "MCP_FAILED", "The browser did not answer tools/list.", 1},
      {Failure::kToolListUnexpected, "MCP_FAILED",
       "The browser's tool list is not the one this shim expects.", 1},
  };
  for (const RowCase& c : kCases) {
    const FailureRow& row = RowOf(c.failure);
    // The message labels a mismatch because it differs in each case, while codes such as
    // HELLO_FAILED are shared by several rows.
    EXPECT_EQ(row.code, c.code) << c.message;
    EXPECT_EQ(row.message, c.message) << c.message;
    EXPECT_EQ(row.exit_status, c.exit_status) << c.message;
  }
}

}  // namespace
}  // namespace halvoren
