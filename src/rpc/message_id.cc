#include "rpc/message_id.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "json/json.h"

namespace halvoren {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the raw text is already in the one text form: a string of printable ASCII that needs
// no escape, or a decimal integer well inside the 32-bit range. Most ids are, and a session reads
// two of them per round trip.
bool AlreadyCanonical(std::string_view raw_id) {
  if (raw_id.size() >= 2 && raw_id.front() == '"' && raw_id.back() == '"') {
    for (const char c : raw_id.substr(1, raw_id.size() - 2)) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<') return false;
    }
    return true;
  }
  std::string_view digits = raw_id;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 9 || (digits.front() == '0' && raw_id.size() > 1)) {
    return false;
  }
  for (const char c : digits) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalId(std::string_view raw_id) {
  if (AlreadyCanonical(raw_id)) return std::string(raw_id);
  const std::optional<JsonValue> value = ParseJson(raw_id);
  if (!value) return std::nullopt;
  if (std::holds_alternative<std::string>(value->storage) ||
      std::holds_alternative<int32_t>(value->storage)) {
    return WriteJson(*value);
  }
  if (std::holds_alternative<double>(value->storage)) return std::string(raw_id);
  return std::nullopt;
}

namespace {

// A written exponent with more digits than this is kept as written: no id of a real client has
// one, and the value it gives is compared by its text.
constexpr size_t kMaxExponentDigits = 9;
// Integers up to this many digits get the key of their plain decimal text.
constexpr int64_t kMaxPlainDigits = 40;

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<uint32_t> HexQuad(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    if (!IsHexDigit(c)) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// '"' and the string's bytes after unescaping; a lone surrogate is kept as its own code unit.
std::optional<std::string> StringKey(std::string_view raw) {
  std::string key = "\"";
  const std::string_view body = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      key += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    const char e = body[i];
    if (e != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      const size_t at = kFrom.find(e);
      if (at == std::string_view::npos) return std::nullopt;
      key += kTo[at];
      continue;
    }
    std::optional<uint32_t> code = HexQuad(body, i + 1);
    if (!code) return std::nullopt;
    i += 4;
    if (*code >= 0xD800 && *code < 0xDC00 && i + 2 < body.size() && body[i + 1] == '\\' &&
        body[i + 2] == 'u') {
      const std::optional<uint32_t> low = HexQuad(body, i + 3);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      }
    }
    AppendUtf8(key, *code);
  }
  return key;
}

// The value of 0.D x 10^point, D without leading or trailing zeros: "0", or the sign and the
// plain decimal text of an integer, or the sign, D, "e" and the point.
std::optional<std::string> NumberKey(std::string_view raw) {
  size_t i = 0;
  const bool negative = raw[0] == '-';
  if (negative) ++i;
  std::string digits;
  int64_t point = 0;
  const size_t int_begin = i;
  while (i < raw.size() && IsDigit(raw[i])) digits += raw[i++];
  if (i == int_begin || (raw[int_begin] == '0' && i - int_begin > 1)) return std::nullopt;
  point = static_cast<int64_t>(digits.size());
  if (i < raw.size() && raw[i] == '.') {
    const size_t frac_begin = ++i;
    while (i < raw.size() && IsDigit(raw[i])) digits += raw[i++];
    if (i == frac_begin) return std::nullopt;
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) exp_negative = raw[i++] == '-';
    const size_t exp_begin = i;
    while (i < raw.size() && raw[i] == '0') ++i;
    const size_t significant = i;
    while (i < raw.size() && IsDigit(raw[i])) ++i;
    if (i == exp_begin || i != raw.size()) return std::nullopt;
    // A char, not a one-byte literal, before the std::string: GCC 12's -Wrestrict misreads the
    // literal's concatenation in Release builds.
    if (i - significant > kMaxExponentDigits) return '#' + std::string(raw);
    int64_t exponent = 0;
    for (size_t j = significant; j < i; ++j) exponent = exponent * 10 + (raw[j] - '0');
    point += exp_negative ? -exponent : exponent;
  }
  if (i != raw.size()) return std::nullopt;
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  point -= static_cast<int64_t>(first);
  digits.erase(digits.find_last_not_of('0') + 1);
  std::string key = negative ? "-" : "";
  const auto size = static_cast<int64_t>(digits.size());
  if (point >= size && point <= kMaxPlainDigits) {
    key += digits;
    key.append(static_cast<size_t>(point - size), '0');
  } else {
    key += digits;
    key += 'e';
    key += std::to_string(point);
  }
  return key;
}

}  // namespace

std::optional<std::string> IdKey(std::string_view raw_id) {
  if (raw_id.empty()) return std::nullopt;
  if (raw_id.front() == '"') {
    if (raw_id.size() < 2 || raw_id.back() != '"') return std::nullopt;
    // Most ids need no unescaping: the key is then the text itself.
    if (raw_id.find('\\', 1) == std::string_view::npos) {
      for (const char c : raw_id.substr(1, raw_id.size() - 2)) {
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      }
      return std::string(raw_id.substr(0, raw_id.size() - 1));
    }
    return StringKey(raw_id);
  }
  if (raw_id.front() != '-' && !IsDigit(raw_id.front())) return std::nullopt;
  // A plain integer without leading zeros is its own key, but for -0.
  const size_t digits_from = raw_id.front() == '-' ? 1 : 0;
  const std::string_view digits = raw_id.substr(digits_from);
  if (!digits.empty() && digits.size() <= kMaxPlainDigits && digits.front() != '0' &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::string(raw_id);
  }
  return NumberKey(raw_id);
}

std::optional<double> IdAsDouble(std::string_view raw_id) {
  if (raw_id.empty() || (raw_id.front() != '-' && (raw_id.front() < '0' || raw_id.front() > '9'))) {
    return std::nullopt;
  }
  double value = 0;
  const char* end = raw_id.data() + raw_id.size();
  const std::from_chars_result read = std::from_chars(raw_id.data(), end, value);
  if (read.ec != std::errc() || read.ptr != end || !std::isfinite(value)) return std::nullopt;
  // -0 and 0 are one id, as the exact rule has them.
  return value == 0 ? 0.0 : value;
}

}  // namespace halvoren
