// The JSON values the shim reads and writes, in the one text form every message uses.
#ifndef HALVOREN_JSON_JSON_H_
#define HALVOREN_JSON_JSON_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/secret_buffer.h"

namespace halvoren {

// Nesting limit of both the reader and the writer: level 200 fails, 199 levels pass.
inline constexpr int kJsonMaxDepth = 200;

struct JsonValue;
using JsonArray = std::vector<JsonValue>;

// An object keeps its members sorted by key as unsigned bytes (std::string's own order), so
// the order in which members were added never shows in the text.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;

  const JsonValue* Find(std::string_view key) const;
  JsonValue* Find(std::string_view key);
  // Inserts the member, or replaces the value of the member with an equal key. Each insertion
  // moves the members after it, so it is for building small objects; a reader that meets many
  // members takes FromMembers.
  void Set(std::string key, JsonValue value);
  // The object of `members` in any order, the last of several with an equal key winning, as if
  // each had been Set in turn; one sort instead of an insertion per member.
  static JsonObject FromMembers(std::vector<Member> members);

  // Defined below, once JsonValue is complete.
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  size_t size() const;
  bool empty() const;

 private:
  std::vector<Member> members_;
};

struct JsonValue {
  using Storage =
      std::variant<std::nullptr_t, bool, int32_t, double, std::string, JsonArray, JsonObject>;

  JsonValue() : storage(nullptr) {}
  JsonValue(std::nullptr_t) : storage(nullptr) {}  // NOLINT(google-explicit-constructor)
  JsonValue(bool value) : storage(value) {}        // NOLINT(google-explicit-constructor)
  JsonValue(int32_t value) : storage(value) {}     // NOLINT(google-explicit-constructor)
  JsonValue(double value) : storage(value) {}      // NOLINT(google-explicit-constructor)
  JsonValue(std::string value)                     // NOLINT(google-explicit-constructor)
      : storage(std::move(value)) {}
  JsonValue(const char* value) : storage(std::string(value)) {}  // NOLINT
  JsonValue(JsonArray value) : storage(std::move(value)) {}      // NOLINT
  JsonValue(JsonObject value) : storage(std::move(value)) {}     // NOLINT

  bool operator==(const JsonValue& other) const;

  Storage storage;
};

inline std::vector<JsonObject::Member>::const_iterator JsonObject::begin() const {
  return members_.begin();
}
inline std::vector<JsonObject::Member>::const_iterator JsonObject::end() const {
  return members_.end();
}
inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }

inline bool operator==(const JsonObject& a, const JsonObject& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool JsonValue::operator==(const JsonValue& other) const { return storage == other.storage; }

// Strict reading: RFC 8259 without extensions, well-formed UTF-8, an optional byte-order mark,
// integers only for 32-bit values written without fraction or exponent, last duplicate key wins.
// Returns nothing when the text breaks any rule.
std::optional<JsonValue> ParseJson(std::string_view text);

// The compact text of a value: sorted members, fixed escaping, no whitespace. Returns nothing
// when the value nests kJsonMaxDepth levels or deeper.
std::optional<std::string> WriteJson(const JsonValue& value);

// The compact text followed by one line feed; "{}" and a line feed if the writer fails.
std::string ToJsonLine(const JsonValue& value);

// The text of a string value, quotes included, escaped as WriteJson escapes it, appended to a
// buffer that wipes itself (for a secret, which no JsonValue may hold). It takes at most
// JsonStringMaxBytes(text.size()) bytes; beyond the buffer's room nothing is appended and the
// buffer is marked overflowed.
void AppendJsonString(SecretBuffer& out, std::string_view text);
inline constexpr size_t JsonStringMaxBytes(size_t text_bytes) { return 6 * text_bytes + 2; }

// Lookups. None converts between kinds; each gives nothing (a null pointer) when the member is
// absent or of another kind.
const JsonObject* AsObject(const JsonValue& value);
JsonObject* AsObject(JsonValue& value);
const JsonValue* MemberOf(const JsonObject& object, std::string_view key);
std::optional<int32_t> IntMemberOf(const JsonObject& object, std::string_view key);
const std::string* StringMemberOf(const JsonObject& object, std::string_view key);
const JsonObject* ObjectMemberOf(const JsonObject& object, std::string_view key);
// A path is keys joined by "."; every key but the last must name an object.
const JsonValue* ValueAtPath(const JsonObject& object, std::string_view path);
const std::string* StringAtPath(const JsonObject& object, std::string_view path);
const JsonArray* ArrayAtPath(const JsonObject& object, std::string_view path);
size_t ArraySize(const JsonArray& array);
void SetMember(JsonObject& object, std::string key, JsonValue value);

}  // namespace halvoren

#endif  // HALVOREN_JSON_JSON_H_
