// The control record parser on any bytes a browser (or anyone) may leave in control.json. A
// record it gives is valid and survives being written out and read again; the layout of the
// text (a byte-order mark in front, whitespace behind) changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_record.h"
#include "fuzz_checks.h"
#include "json/json.h"

namespace halvoren::fuzz {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool SameRecord(const std::optional<ControlRecord>& a, const std::optional<ControlRecord>& b) {
  if (!a || !b) return !a && !b;
  return a->channel == b->channel && a->pid == b->pid && a->protocol == b->protocol;
}

void FuzzOne(std::string_view text) {
  const std::optional<ControlRecord> record = ParseControlRecord(text);
  if (record) {
    FUZZ_REQUIRE(!record->channel.empty() && record->pid > 0);
    JsonObject written;
    SetMember(written, "channel", record->channel);
    SetMember(written, "pid", record->pid);
    SetMember(written, "protocol", record->protocol);
    FUZZ_REQUIRE(SameRecord(ParseControlRecord(ToJsonLine(JsonValue(written))), record));
  }
  if (!text.starts_with(kByteOrderMark)) {
    FUZZ_REQUIRE(
        SameRecord(ParseControlRecord(std::string(kByteOrderMark) + std::string(text)), record));
  }
  FUZZ_REQUIRE(SameRecord(ParseControlRecord(std::string(text) + " \t\r\n"), record));
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvoren::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
