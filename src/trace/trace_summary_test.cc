#include "trace/trace_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace halvoren {
namespace {

std::string Span(const std::string& name, int64_t start_ns, int64_t end_ns, int code,
                 int64_t answer_bytes = -1) {
  std::string attributes;
  if (answer_bytes >= 0) {
    attributes = R"({"key":"halvoren.response.size","value":{"intValue":")" +
                 std::to_string(answer_bytes) + R"("}})";
  }
  return R"({"resourceSpans":[{"resource":{"attributes":[]},"scopeSpans":[{"scope":{},"spans":[)"
         R"({"name":")" +
         name + R"(","kind":2,"startTimeUnixNano":")" + std::to_string(start_ns) +
         R"(","endTimeUnixNano":")" + std::to_string(end_ns) + R"(","attributes":[)" + attributes +
         R"(],"status":{"code":)" + std::to_string(code) + "}}]}]}]}";
}

// Rows by total time, the most first; nearest-rank percentiles; lines that are no spans of ours
// are counted, never fatal.
TEST(TraceSummary, TablesTheSpansByTotalTime) {
  TraceSummary summary;
  for (int i = 1; i <= 20; ++i) {
    summary.AddLine(Span("tools/call echo", 0, int64_t{i} * 1000000, i == 20 ? 2 : 0, 100 * i));
  }
  summary.AddLine(Span("tools/list", 1000, 2501000000, 0, 5 << 20));
  summary.AddLine(Span("notifications/x", 0, 100000, 0));
  summary.AddLine("");
  summary.AddLine("not json");
  summary.AddLine(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"no times"}]}]}]})");
  summary.SkipLine();
  EXPECT_EQ(
      summary.Table(),
      "22 spans, 3 lines skipped\n"
      "span             calls  errors   median      p95  longest  largest answer     total\n"
      "tools/list           1       0   2.50 s   2.50 s   2.50 s         5.0 MiB    2.50 s\n"
      "tools/call echo     20       1  10.0 ms  19.0 ms  20.0 ms         2.0 KiB  210.0 ms\n"
      "notifications/x      1       0  0.10 ms  0.10 ms  0.10 ms               -   0.10 ms\n");
}

// Times no run can have (a span of 292 years, twice) keep their row on top instead of wrapping
// its total round into the negative.
TEST(TraceSummary, AbsurdTimesDoNotWrapTheTotal) {
  TraceSummary summary;
  summary.AddLine(Span("absurd", 0, INT64_MAX, 0));
  summary.AddLine(Span("absurd", 0, INT64_MAX, 0));
  summary.AddLine(Span("normal", 0, 1000000, 0));
  EXPECT_EQ(summary.Table(),
            "3 spans, 0 lines skipped\n"
            "span    calls  errors           median              p95          longest  "
            "largest answer            total\n"
            "absurd      2       0  9223372036.85 s  9223372036.85 s  9223372036.85 s  "
            "             -  9223372036.85 s\n"
            "normal      1       0           1.0 ms           1.0 ms           1.0 ms  "
            "             -           1.0 ms\n");
}

// A name reaches the terminal as text: a control character, a C1 control or a bidirectional
// override in it (a method a peer made up, or a file not of ours) is shown escaped, never acted on.
TEST(TraceSummary, NamesAreShownWithoutTheirControlCharacters) {
  TraceSummary summary;
  summary.AddLine(Span(R"(a\u001b]0;t\u0007b\u009b2J\u202ec)", 0, 1000000, 0));
  EXPECT_EQ(summary.Table(),
            "1 span, 0 lines skipped\n"
            "span                                   calls  errors  median     p95  longest  "
            "largest answer   total\n"
            "a\\x1b]0;t\\x07b\\xc2\\x9b2J\\xe2\\x80\\xaec      1       0  1.0 ms  1.0 ms   1.0 ms  "
            "             -  1.0 ms\n");
}

TEST(TraceSummary, AnEmptyTraceSaysSo) {
  EXPECT_EQ(TraceSummary().Table(), "0 spans, 0 lines skipped\n");
}

}  // namespace
}  // namespace halvoren
