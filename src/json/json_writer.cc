// The writer is our own: no library writes this canonical form (sorted members, upper-case
// hex escapes, "<" and U+2028/U+2029 escaped, U+FFFD for each maximal ill-formed subpart).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/secret_buffer.h"
#include "json/json.h"

namespace halvoren {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the front of `bytes`, or, when there is none,
// the negated length of the maximal subpart to replace (at least 1). `code_point` receives the
// decoded value of a well-formed sequence.
int DecodeUtf8(std::string_view bytes, uint32_t& code_point) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  int length = 0;
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const uint8_t low = i == 1 ? second_low : 0x80;
    const uint8_t high = i == 1 ? second_high : 0xBF;
    if (static_cast<size_t>(i) >= bytes.size() || byte(i) < low || byte(i) > high) return -i;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return length;
}

template <typename Out>
void AppendUnicodeEscape(Out& out, uint32_t code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0xF];
}

// Into a std::string, or into a SecretBuffer for a secret (its only caller outside the writer).
template <typename Out>
void AppendString(Out& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    uint32_t code_point = 0;
    const int length = DecodeUtf8(text, code_point);
    if (length < 0) {
      out += kReplacementCharacter;
      text.remove_prefix(static_cast<size_t>(-length));
      continue;
    }
    switch (code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
      case 0x2028:
      case 0x2029:
        AppendUnicodeEscape(out, code_point);
        break;
      default:
        if (code_point < 0x20) {
          AppendUnicodeEscape(out, code_point);
        } else {
          out.append(text.substr(0, static_cast<size_t>(length)));
        }
    }
    text.remove_prefix(static_cast<size_t>(length));
  }
  out += '"';
}

// Shortest text that reads back as the same floating value, never as an integer: "1.0", not "1".
void AppendDouble(std::string& out, double value) {
  char text[32];
  int length = 0;
  for (int precision = 1; precision <= 17; ++precision) {
    length = std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  const std::string_view written(text, static_cast<size_t>(length));
  out.append(written);
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

bool AppendValue(std::string& out, const JsonValue& value, int level);

bool AppendObject(std::string& out, const JsonObject& object, int level) {
  if (level >= kJsonMaxDepth) return false;
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    if (!AppendValue(out, member, level)) return false;
  }
  out += '}';
  return true;
}

bool AppendArray(std::string& out, const JsonArray& array, int level) {
  if (level >= kJsonMaxDepth) return false;
  out += '[';
  bool first = true;
  for (const JsonValue& entry : array) {
    if (!first) out += ',';
    first = false;
    if (!AppendValue(out, entry, level)) return false;
  }
  out += ']';
  return true;
}

// `level` is the nesting level of the container holding `value` (0 at the top).
bool AppendValue(std::string& out, const JsonValue& value, int level) {
  const JsonValue::Storage& storage = value.storage;
  if (std::holds_alternative<std::nullptr_t>(storage)) {
    out += "null";
  } else if (const bool* boolean = std::get_if<bool>(&storage)) {
    out += *boolean ? "true" : "false";
  } else if (const int32_t* integer = std::get_if<int32_t>(&storage)) {
    out += std::to_string(*integer);
  } else if (const double* floating = std::get_if<double>(&storage)) {
    AppendDouble(out, *floating);
  } else if (const std::string* string = std::get_if<std::string>(&storage)) {
    AppendString(out, *string);
  } else if (const JsonArray* array = std::get_if<JsonArray>(&storage)) {
    return AppendArray(out, *array, level + 1);
  } else {
    return AppendObject(out, std::get<JsonObject>(storage), level + 1);
  }
  return true;
}

}  // namespace

std::optional<std::string> WriteJson(const JsonValue& value) {
  std::string out;
  if (!AppendValue(out, value, 0)) return std::nullopt;
  return out;
}

void AppendJsonString(SecretBuffer& out, std::string_view text) { AppendString(out, text); }

std::string ToJsonLine(const JsonValue& value) {
  std::string line = WriteJson(value).value_or("{}");
  line += '\n';
  return line;
}

}  // namespace halvoren
