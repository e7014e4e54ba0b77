// The trace recorder on any traffic: each line of the input is one event, its first byte naming
// it ('c' the client's bytes, 't' bytes written to the client, 'b' the browser's bytes, 'o' a new
// channel, 'l' the browser lost, 'k' back) and the rest its bytes. Properties: the same lines
// however the bytes are cut into reads; each line one OTLP span with its ids in hex and its
// times in order; never more spans open than the cap, none after the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.h"
#include "json/json.h"
#include "trace/trace_recorder.h"

namespace halvoren::fuzz {
namespace {

std::vector<std::string> Run(std::string_view input, bool shim_answers, size_t piece) {
  TraceSettings settings;
  settings.seed = 1;
  settings.anchor_us = 0;
  settings.anchor_unix_ns = 1000000000;
  settings.shim_answers = shim_answers;
  TraceRecorder recorder(settings);
  std::vector<std::string> lines;
  int64_t now_us = 0;
  for (std::string_view rest = input; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view event = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (event.empty()) continue;
    const char kind = event.front();
    std::string bytes(event.substr(1));
    bytes += '\n';
    now_us += 1000;
    for (size_t start = 0; start < bytes.size(); start += piece) {
      const std::string_view part = std::string_view(bytes).substr(start, piece);
      if (kind == 'c') recorder.OnFromClient(now_us, part);
      if (kind == 't') recorder.OnToClient(now_us, part);
      if (kind == 'b') recorder.OnFromBrowser(now_us, part);
    }
    if (kind == 'o') recorder.OnChannelOpened(now_us);
    if (kind == 'l') recorder.OnBrowserLost(now_us);
    if (kind == 'k') recorder.OnBrowserBack(now_us);
    FUZZ_REQUIRE(recorder.open_spans() <= kMaxOpenSpans);
    for (std::string& line : recorder.TakeLines()) lines.push_back(std::move(line));
  }
  recorder.OnEnd(now_us + 1000);
  FUZZ_REQUIRE(recorder.open_spans() == 0);
  for (std::string& line : recorder.TakeLines()) lines.push_back(std::move(line));
  recorder.OnFromClient(now_us + 2000, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  FUZZ_REQUIRE(recorder.TakeLines().empty());
  return lines;
}

bool IsHex(const std::string* text, size_t size) {
  return text != nullptr && text->size() == size &&
         text->find_first_not_of("0123456789abcdef") == std::string::npos;
}

void CheckLine(const std::string& line) {
  FUZZ_REQUIRE(!line.empty() && line.back() == '\n');
  const std::optional<JsonValue> value = ParseJson(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_REQUIRE(value.has_value());
  const JsonArray* resources = ArrayAtPath(*AsObject(*value), "resourceSpans");
  FUZZ_REQUIRE(resources != nullptr && resources->size() == 1);
  const JsonArray* scopes = ArrayAtPath(*AsObject((*resources)[0]), "scopeSpans");
  FUZZ_REQUIRE(scopes != nullptr && scopes->size() == 1);
  const JsonArray* spans = ArrayAtPath(*AsObject((*scopes)[0]), "spans");
  FUZZ_REQUIRE(spans != nullptr && spans->size() == 1);
  const JsonObject& span = *AsObject((*spans)[0]);
  FUZZ_REQUIRE(IsHex(StringMemberOf(span, "traceId"), 32));
  FUZZ_REQUIRE(IsHex(StringMemberOf(span, "spanId"), 16));
  const std::string* start = StringMemberOf(span, "startTimeUnixNano");
  const std::string* end = StringMemberOf(span, "endTimeUnixNano");
  FUZZ_REQUIRE(start != nullptr && end != nullptr);
  FUZZ_REQUIRE(start->size() < end->size() || (start->size() == end->size() && *start <= *end));
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool shim_answers = size > 0 && (data[0] & 1) != 0;
  const size_t piece = size > 0 ? data[0] % 7 + 1 : 1;
  const std::vector<std::string> whole = halvoren::fuzz::Run(input, shim_answers, size + 2);
  FUZZ_REQUIRE(halvoren::fuzz::Run(input, shim_answers, piece) == whole);
  for (const std::string& line : whole) halvoren::fuzz::CheckLine(line);
  return 0;
}
