// The tool count of a tools/list reply parsed from any bytes: -1 or a real count, and the same
// count for the reply in its canonical form, read again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check/self_check.h"
#include "fuzz_checks.h"
#include "json/json.h"

namespace halvoren::fuzz {
namespace {

void FuzzOne(std::string_view text) {
  const std::optional<JsonValue> reply = ParseJson(text);
  if (!reply) return;
  const int32_t count = ToolCountOf(*reply);
  FUZZ_REQUIRE(count >= -1);
  const std::optional<std::string> canonical = WriteJson(*reply);
  FUZZ_REQUIRE(canonical);
  const std::optional<JsonValue> reread = ParseJson(*canonical);
  FUZZ_REQUIRE(reread && ToolCountOf(*reread) == count);
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvoren::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
