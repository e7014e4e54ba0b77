// One finished span as a line of the OTLP file exporter's JSON Lines: a whole TracesData object
// in the OTLP/JSON encoding (ids in lower-case hex, 64-bit numbers as decimal strings, enums as
// numbers), which the collector's otlpjsonfile receiver and OpenTelemetry's own decoders read.
#ifndef HALVOREN_TRACE_OTLP_LINE_H_
#define HALVOREN_TRACE_OTLP_LINE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace halvoren {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// OTLP's numbers for the kinds the shim writes.
enum class SpanKind : int32_t { kInternal = 1, kServer = 2, kClient = 3 };

// What every line says of its writer: the resource's service.version and process.pid, and the
// instrumentation scope's version.
struct TraceResource {
  std::string version;
  int64_t pid = 0;
};

struct FinishedSpan {
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  int64_t start_unix_ns = 0;
  int64_t end_unix_ns = 0;
  // Each an attribute made by the functions below.
  JsonArray attributes;
  // Status ERROR (2) when set, else UNSET (0); never a message.
  bool error = false;
};

JsonValue StringAttribute(std::string key, std::string value);
JsonValue IntAttribute(std::string key, int64_t value);
JsonValue BoolAttribute(std::string key, bool value);

// Lower-case hex of the bytes.
std::string HexOf(const uint8_t* bytes, size_t size);

// The line, ending with a line feed.
std::string OtlpLine(const TraceResource& resource, const FinishedSpan& span);

}  // namespace halvoren

#endif  // HALVOREN_TRACE_OTLP_LINE_H_
