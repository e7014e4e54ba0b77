/*
 * Reads trace lines from files, folds the spans in them into one row per span name, and prints
 * those rows as an aligned text table. SummarizeTraceFile hands PATH.1 and then PATH to AddFile,
 * which cuts the bytes into lines and passes them to AddLine, or to SkipLine when too long.
 * AddLine checks the JSON's shape and collects durations, errors and sizes in rows_, which stay in
 * the TraceSummary across files. Table works on a copy of the rows, so it can be called at any
 * point and more lines added afterwards.
 */
#include "trace/trace_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/eintr.h"
#include "base/printable.h"
#include "base/read_some.h"
#include "base/scoped_fd.h"
#include "json/json.h"

namespace halvoren {
namespace {

// A decimal string of OTLP/JSON's 64-bit integers.
std::optional<int64_t> DecimalOf(const JsonValue* value) {
  const std::string* text = value ? std::get_if<std::string>(&value->storage) : nullptr;
  // Nineteen digits at most come to 9999999999999999999, which still fits a uint64_t, so the loop
  // below cannot wrap and the INT64_MAX check sees the true number. A sign, a space or an empty
  // text gives none.
  if (text == nullptr || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t number = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(number);
}

// The first attribute with this key decides: if its intValue is absent or not a decimal string the
// answer is none, even if a later attribute repeats the key.
std::optional<int64_t> IntAttributeOf(const JsonObject& span, std::string_view key) {
  const JsonArray* attributes = ArrayAtPath(span, "attributes");
  if (attributes == nullptr) return std::nullopt;
  for (const JsonValue& attribute : *attributes) {
    const JsonObject* object = AsObject(attribute);
    const std::string* name = object ? StringMemberOf(*object, "key") : nullptr;
    if (name != nullptr && *name == key) return DecimalOf(ValueAtPath(*object, "value.intValue"));
  }
  return std::nullopt;
}

// Nearest rank: the smallest value with at least `percent` of the values at or below it.
int64_t Percentile(const std::vector<int64_t>& sorted, int percent) {
  // Adding 99 rounds the division up: of 10 values, 50 percent gives rank 5 (index 4) and 95
  // percent gives rank 10 (index 9). `sorted` must be ascending and hold at least one value.
  const size_t rank = (sorted.size() * static_cast<size_t>(percent) + 99) / 100;
  return sorted[std::max<size_t>(rank, 1) - 1];
}

std::string Duration(int64_t ns) {
  char text[32];
  const double ms = static_cast<double>(ns) / 1e6;
  if (ms < 1) {
    std::snprintf(text, sizeof text, "%.2f ms", ms);
  } else if (ms < 1000) {
    std::snprintf(text, sizeof text, "%.1f ms", ms);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", ms / 1000);
  }
  return text;
}

std::string Size(int64_t bytes) {
  // Negative is the mark of a row in which no span had a response size; a size of 0 is printed as
  // "0 B".
  if (bytes < 0) return "-";
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return text;
}

void Pad(std::string& out, std::string_view text, size_t width, bool right) {
  const size_t fill = width > text.size() ? width - text.size() : 0;
  if (right) out.append(fill, ' ');
  out += text;
  if (!right) out.append(fill, ' ');
}

// Gives each line of the file, without its line feed, to `summary`. Returns false when the file
// cannot be opened as a regular file.
bool AddFile(const std::string& path, TraceSummary& summary) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat could
  // refuse it as not regular.
  ScopedFd fd(HandleEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::string line;
  bool overlong = false;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    const ReadOutcome read = ReadSome(fd.get(), buffer, sizeof buffer, got);
    if (read != ReadOutcome::kData) break;
    std::string_view bytes(buffer, got);
    while (!bytes.empty()) {
      const size_t feed = bytes.find('\n');
      const std::string_view part = bytes.substr(0, feed);
      // `line` carries over from one read to the next, so a line may span several buffers. Once
      // over the limit its text is dropped and `overlong` stays set until the line feed, so the
      // rest is not taken for a new line and it counts as skipped once.
      if (!overlong && line.size() + part.size() <= kMaxSummaryLineBytes) {
        line += part;
      } else {
        overlong = true;
        line.clear();
      }
      if (feed == std::string_view::npos) break;
      bytes.remove_prefix(feed + 1);
      if (overlong) {
        summary.SkipLine();
      } else {
        summary.AddLine(line);
      }
      line.clear();
      overlong = false;
    }
  }
  // The last line may have no line feed. When the file does end in one, `line` is empty here and
  // AddLine passes over it.
  if (overlong) {
    summary.SkipLine();
  } else {
    summary.AddLine(line);
  }
  return true;
}

}  // namespace

void TraceSummary::AddLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  const std::optional<JsonValue> value = ParseJson(line);
  const JsonObject* object = value ? AsObject(*value) : nullptr;
  const JsonArray* resource_spans = object ? ArrayAtPath(*object, "resourceSpans") : nullptr;
  if (resource_spans == nullptr) {
    ++skipped_lines_;
    return;
  }
  // Damage is noted and counted once at the end, however many parts are bad. The good spans of the
  // same line are still added, so one line can raise both spans_ and skipped_lines_.
  bool damaged = false;
  for (const JsonValue& resource : *resource_spans) {
    const JsonObject* resource_object = AsObject(resource);
    const JsonArray* scopes =
        resource_object ? ArrayAtPath(*resource_object, "scopeSpans") : nullptr;
    if (scopes == nullptr) {
      damaged = true;
      continue;
    }
    for (const JsonValue& scope : *scopes) {
      const JsonObject* scope_object = AsObject(scope);
      const JsonArray* spans = scope_object ? ArrayAtPath(*scope_object, "spans") : nullptr;
      if (spans == nullptr) {
        damaged = true;
        continue;
      }
      for (const JsonValue& span : *spans) {
        const JsonObject* span_object = AsObject(span);
        const std::string* name = span_object ? StringMemberOf(*span_object, "name") : nullptr;
        const std::optional<int64_t> start =
            span_object ? DecimalOf(MemberOf(*span_object, "startTimeUnixNano")) : std::nullopt;
        const std::optional<int64_t> end =
            span_object ? DecimalOf(MemberOf(*span_object, "endTimeUnixNano")) : std::nullopt;
        // An end equal to the start is accepted as a duration of 0. Both times are non-negative,
        // so their difference below cannot overflow.
        if (name == nullptr || !start || !end || *end < *start) {
          damaged = true;
          continue;
        }
        const JsonValue* code = ValueAtPath(*span_object, "status.code");
        // The row is created only after the span has passed the checks, and gets a duration at
        // once. Table relies on this: Percentile and back() need a row that is not empty.
        Row& row = rows_[*name];
        row.durations_ns.push_back(*end - *start);
        // Times out of any real run must not wrap the total round into the negative.
        row.total_ns =
            row.total_ns > INT64_MAX - (*end - *start) ? INT64_MAX : row.total_ns + (*end - *start);
        // 2 is OTLP's status code for ERROR; a span without a status counts as a call but not as
        // an error.
        if (code != nullptr && *code == JsonValue(int32_t{2})) ++row.errors;
        row.largest_answer =
            std::max(row.largest_answer,
                     IntAttributeOf(*span_object, "halvoren.response.size").value_or(-1));
        ++spans_;
      }
    }
  }
  if (damaged) ++skipped_lines_;
}

std::string TraceSummary::Table() const {
  std::vector<std::pair<std::string, Row>> rows(rows_.begin(), rows_.end());
  // Stable, so names with equal totals keep the map's alphabetical order and the table comes out
  // the same each time.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.total_ns > b.second.total_ns;
  });
  const std::vector<std::string> headings = {"span", "calls",   "errors",         "median",
                                             "p95",  "longest", "largest answer", "total"};
  std::vector<std::vector<std::string>> cells = {headings};
  for (auto& [name, row] : rows) {
    // Percentile and the back() that gives the longest duration both need ascending order.
    std::sort(row.durations_ns.begin(), row.durations_ns.end());
    // A name is a peer's text, or any text of a file not of ours.
    cells.push_back({Printable(name), std::to_string(row.durations_ns.size()),
                     std::to_string(row.errors), Duration(Percentile(row.durations_ns, 50)),
                     Duration(Percentile(row.durations_ns, 95)), Duration(row.durations_ns.back()),
                     Size(row.largest_answer), Duration(row.total_ns)});
  }
  // Widths are taken from the finished cells, headings included, so they measure the text as
  // Printable leaves it.
  std::vector<size_t> widths(headings.size(), 0);
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out = std::to_string(spans_) + (spans_ == 1 ? " span" : " spans") + ", " +
                    std::to_string(skipped_lines_) +
                    (skipped_lines_ == 1 ? " line skipped\n" : " lines skipped\n");
  if (rows.empty()) return out;
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) {
      if (i > 0) out += "  ";
      // Names to the left, numbers to the right: no line ends in spaces.
      Pad(out, line[i], widths[i], i > 0);
    }
    out += '\n';
  }
  return out;
}

bool SummarizeTraceFile(const std::string& path, TraceSummary& summary) {
  // Both calls are made before the results are combined: with the calls inside the ||, a readable
  // PATH.1 would keep PATH from being read.
  const bool rotated = AddFile(path + ".1", summary);
  const bool current = AddFile(path, summary);
  return rotated || current;
}

}  // namespace halvoren
