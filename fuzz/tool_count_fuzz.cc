// The tool count of a tools/list reply, on any bytes: -1 or a real count, and the same count
// for the reply in its canonical form.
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

void FuzzOne(std::string_view reply) {
  const int32_t count = CountTools(reply);
  FUZZ_REQUIRE(count >= -1);
  const std::optional<JsonValue> value = ParseJson(reply);
  if (!value) {
    FUZZ_REQUIRE(count == -1);
    return;
  }
  const std::optional<std::string> canonical = WriteJson(*value);
  FUZZ_REQUIRE(canonical && CountTools(*canonical) == count);
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvoren::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
