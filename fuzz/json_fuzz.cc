// The JSON text form from both ends. Whatever the reader accepts, the writer writes back to text
// that reads to the same value, and writing that value again gives the same bytes. Whatever
// bytes a string holds, the writer makes one well-formed line of it that the reader takes back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "json/json.h"

namespace halvoren::fuzz {
namespace {

void CheckReadThenWrite(std::string_view text) {
  const std::optional<JsonValue> value = ParseJson(text);
  if (!value) return;
  // The reader refuses the nesting that the writer would refuse, so this never fails.
  const std::optional<std::string> written = WriteJson(*value);
  FUZZ_REQUIRE(written.has_value());
  RequireOneWellFormedLine(*written + '\n');
  const std::optional<JsonValue> reread = ParseJson(*written);
  FUZZ_REQUIRE(reread.has_value());
  FUZZ_REQUIRE(*reread == *value);
  FUZZ_REQUIRE(WriteJson(*reread) == written);
}

void CheckWriteAnyBytes(std::string_view bytes) {
  JsonObject object;
  SetMember(object, std::string(bytes), std::string(bytes));
  const std::string line = ToJsonLine(JsonValue(object));
  RequireOneWellFormedLine(line);
  const std::optional<JsonValue> reread = ParseJson(line);
  FUZZ_REQUIRE(reread.has_value());
  const JsonObject* reread_object = AsObject(*reread);
  FUZZ_REQUIRE(reread_object != nullptr && reread_object->size() == 1);
  // Key and value went through the same replacements.
  const auto& [key, member] = *reread_object->begin();
  const std::string* value = std::get_if<std::string>(&member.storage);
  FUZZ_REQUIRE(value != nullptr && *value == key);
  // Well-formed bytes come back unchanged; replacements are kept when written again.
  if (IsWellFormedUtf8(bytes)) FUZZ_REQUIRE(key == bytes);
  FUZZ_REQUIRE(ToJsonLine(*reread) == line);
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  halvoren::fuzz::CheckReadThenWrite(bytes);
  halvoren::fuzz::CheckWriteAnyBytes(bytes);
  return 0;
}
