// --halvoren-trace-summary: a table people read, per span name (method, and tool or prompt),
// from a trace file's lines.
#ifndef HALVOREN_TRACE_TRACE_SUMMARY_H_
#define HALVOREN_TRACE_TRACE_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// A longer line is no line of ours: it is skipped.
inline constexpr size_t kMaxSummaryLineBytes = 1 << 20;

class TraceSummary {
 public:
  // One line of the file, without its line feed. A line that is not an OTLP TracesData object,
  // or holds a span without a name or times, counts as skipped; blank lines are passed over.
  void AddLine(std::string_view line);
  // A line too long to be held; counts as skipped.
  void SkipLine() { ++skipped_lines_; }

  // The count of spans and of skipped lines, then a row per span name: calls, errors (status
  // ERROR), median, 95th percentile and longest duration, largest answer, total time; the
  // names with the most total time first.
  std::string Table() const;

  size_t spans() const { return spans_; }
  size_t skipped_lines() const { return skipped_lines_; }

 private:
  struct Row {
    std::vector<int64_t> durations_ns;
    int64_t total_ns = 0;
    int64_t errors = 0;
    int64_t largest_answer = -1;
  };

  std::map<std::string, Row> rows_;
  size_t spans_ = 0;
  size_t skipped_lines_ = 0;
};

// Adds the lines of PATH.1 (the rotated, older part) and of PATH to `summary`. Returns false when
// neither is a regular file that can be read.
bool SummarizeTraceFile(const std::string& path, TraceSummary& summary);

}  // namespace halvoren

#endif  // HALVOREN_TRACE_TRACE_SUMMARY_H_
