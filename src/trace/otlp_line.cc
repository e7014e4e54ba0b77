/*
 * Builds the nested JSON objects for one finished span from the inside out and serializes the
 * outermost as a single line. Each object is filled before it is moved into its parent, so a field
 * set after the move would not reach the output. The attribute builders serve both callers filling
 * a span's attributes and the resource block here.
 */
#include "trace/otlp_line.h"

#include <cstdint>
#include <string>
#include <utility>

#include "json/json.h"

namespace halvoren {
namespace {

constexpr char kProgramName[] = "halvoren_mcp_shim";

// Wraps the value in an object whose one key names its type, so pid 42 becomes
// {"key":"process.pid","value":{"intValue":"42"}}.
JsonValue Attribute(std::string key, std::string value_kind, JsonValue value) {
  JsonObject typed;
  typed.Set(std::move(value_kind), std::move(value));
  JsonObject attribute;
  attribute.Set("key", std::move(key));
  attribute.Set("value", std::move(typed));
  return attribute;
}

// OTLP/JSON writes 64-bit integers as strings, since JSON readers may keep numbers as doubles.
JsonValue Decimal(int64_t value) { return std::to_string(value); }

}  // namespace

JsonValue StringAttribute(std::string key, std::string value) {
  return Attribute(std::move(key), "stringValue", std::move(value));
}

JsonValue IntAttribute(std::string key, int64_t value) {
  return Attribute(std::move(key), "intValue", Decimal(value));
}

JsonValue BoolAttribute(std::string key, bool value) {
  return Attribute(std::move(key), "boolValue", value);
}

// Needs size readable bytes and returns twice as many digits; size 0 gives an empty string.
std::string HexOf(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xA7 appends 'a', then '7', and leading zeros are kept.
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

std::string OtlpLine(const TraceResource& resource, const FinishedSpan& span) {
  JsonObject status;
  status.Set("code", static_cast<int32_t>(span.error ? 2 : 0));

  JsonObject otlp_span;
  otlp_span.Set("traceId", HexOf(span.trace_id.data(), span.trace_id.size()));
  otlp_span.Set("spanId", HexOf(span.span_id.data(), span.span_id.size()));
  // A span with no parent leaves the key out altogether, rather than writing an empty or all-zero
  // id.
  if (span.parent_span_id) {
    otlp_span.Set("parentSpanId", HexOf(span.parent_span_id->data(), span.parent_span_id->size()));
  }
  otlp_span.Set("name", span.name);
  // A scoped enum does not convert to a number implicitly, hence the cast.
  otlp_span.Set("kind", static_cast<int32_t>(span.kind));
  otlp_span.Set("startTimeUnixNano", Decimal(span.start_unix_ns));
  otlp_span.Set("endTimeUnixNano", Decimal(span.end_unix_ns));
  otlp_span.Set("attributes", span.attributes);
  otlp_span.Set("status", std::move(status));

  JsonObject scope;
  scope.Set("name", kProgramName);
  scope.Set("version", resource.version);
  JsonObject scope_spans;
  scope_spans.Set("scope", std::move(scope));
  // The arrays at this and the outer levels hold one element each, as a line carries one span.
  scope_spans.Set("spans", JsonArray{std::move(otlp_span)});

  JsonObject otlp_resource;
  otlp_resource.Set("attributes", JsonArray{
                                      StringAttribute("service.name", kProgramName),
                                      StringAttribute("service.version", resource.version),
                                      IntAttribute("process.pid", resource.pid),
                                  });
  JsonObject resource_spans;
  resource_spans.Set("resource", std::move(otlp_resource));
  resource_spans.Set("scopeSpans", JsonArray{std::move(scope_spans)});

  JsonObject traces_data;
  traces_data.Set("resourceSpans", JsonArray{std::move(resource_spans)});
  return ToJsonLine(traces_data);
}

}  // namespace halvoren
