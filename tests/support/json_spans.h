// A JSON text read for what the session simulation compares: every value keeps the bytes it was
// written with, so that an answer can be compared with what the browser sent byte for byte, and
// ids are compared by value (IdKey): numbers by exact value however spelled, strings after
// unescaping. Written apart from the shim's own readers, so that it does not share their
// mistakes. Header-only, for the fuzz build as for the tests.
#ifndef HALVOREN_TESTS_SUPPORT_JSON_SPANS_H_
#define HALVOREN_TESTS_SUPPORT_JSON_SPANS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren::test_support {

struct SpanMember;

struct SpanValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  // The value's bytes as written.
  std::string_view raw;
  // A string's value, escapes decoded to UTF-8.
  std::string text;
  // An object's members in the order written, keys decoded.
  std::vector<SpanMember> members;
  std::vector<SpanValue> elements;

  const SpanValue* Member(std::string_view key) const;
  bool IsString(std::string_view value) const { return kind == Kind::kString && text == value; }
};

struct SpanMember {
  std::string key;
  SpanValue value;
};

inline const SpanValue* SpanValue::Member(std::string_view key) const {
  for (const SpanMember& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

namespace json_spans_internal {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<SpanValue> Whole() {
    SkipSpace();
    std::optional<SpanValue> value = Value(0);
    SkipSpace();
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 64;

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::optional<SpanValue> Value(int depth) {
    if (depth > kMaxDepth || pos_ >= text_.size()) return std::nullopt;
    const size_t start = pos_;
    SpanValue value;
    const char c = text_[pos_];
    bool ok = false;
    if (c == '{') {
      value.kind = SpanValue::Kind::kObject;
      ok = Object(value, depth);
    } else if (c == '[') {
      value.kind = SpanValue::Kind::kArray;
      ok = Array(value, depth);
    } else if (c == '"') {
      value.kind = SpanValue::Kind::kString;
      ok = String(value.text);
    } else if (c == '-' || IsDigit(c)) {
      value.kind = SpanValue::Kind::kNumber;
      ok = Number();
    } else {
      value.kind = c == 'n' ? SpanValue::Kind::kNull : SpanValue::Kind::kBool;
      for (std::string_view word : {"null", "true", "false"}) {
        if (text_.substr(pos_, word.size()) == word) {
          pos_ += word.size();
          ok = true;
          break;
        }
      }
    }
    if (!ok) return std::nullopt;
    value.raw = text_.substr(start, pos_ - start);
    return value;
  }

  bool Object(SpanValue& value, int depth) {
    ++pos_;
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      SkipSpace();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      std::optional<SpanValue> member = Value(depth + 1);
      if (!member) return false;
      value.members.push_back(SpanMember{std::move(key), std::move(*member)});
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(SpanValue& value, int depth) {
    ++pos_;
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      SkipSpace();
      std::optional<SpanValue> element = Value(depth + 1);
      if (!element) return false;
      value.elements.push_back(std::move(*element));
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Number() {
    Take('-');
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return false;
    if (!Take('0')) {
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (Take('.')) {
      if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return false;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return false;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    return true;
  }

  std::optional<uint32_t> Hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (IsDigit(c)) {
        unit |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return unit;
  }

  static void AppendUtf8(uint32_t code_point, std::string& out) {
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  // A lone surrogate decodes to U+FFFD: an id spelled with one is still compared consistently.
  bool String(std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<uint32_t> unit = Hex4();
          if (!unit) return false;
          uint32_t code_point = *unit;
          if (*unit >= 0xD800 && *unit < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            const std::optional<uint32_t> low = Hex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = back;
              code_point = 0xFFFD;
            }
          } else if (*unit >= 0xD800 && *unit < 0xE000) {
            code_point = 0xFFFD;
          }
          AppendUtf8(code_point, out);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace json_spans_internal

// The value that `text` holds alone, whitespace around it allowed; nothing when `text` is not
// exactly one JSON value. The spans point into `text`.
inline std::optional<SpanValue> ReadSpans(std::string_view text) {
  return json_spans_internal::Reader(text).Whole();
}

// An exact number written as digits and a power of ten: "d<digits>e<exponent>", the digits
// without leading or trailing zeros, "0" for any zero, "-" before a negative one. Two spellings
// of one value give the same text. Nothing when `raw` is not a JSON number.
inline std::optional<std::string> ExactNumberKey(std::string_view raw) {
  size_t i = 0;
  const bool negative = i < raw.size() && raw[i] == '-';
  if (negative) ++i;
  std::string digits;
  int64_t exponent = 0;
  bool any = false;
  while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
    digits += raw[i++];
    any = true;
  }
  if (!any) return std::nullopt;
  if (i < raw.size() && raw[i] == '.') {
    ++i;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
      digits += raw[i++];
      --exponent;
    }
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) exponent_negative = raw[i++] == '-';
    int64_t written = 0;
    bool exponent_digits = false;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
      // Far beyond any id; clamped so that the sum below cannot overflow.
      if (written < 1000000000000) written = written * 10 + (raw[i] - '0');
      ++i;
      exponent_digits = true;
    }
    if (!exponent_digits) return std::nullopt;
    exponent += exponent_negative ? -written : written;
  }
  if (i != raw.size()) return std::nullopt;
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::string("0");
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return std::string(negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// What two equal ids have in common and two others do not: "n" and the exact number, or "s" and
// the string's bytes. Nothing for a value that cannot be an id.
inline std::optional<std::string> IdKey(const SpanValue& id) {
  if (id.kind == SpanValue::Kind::kString) return "s" + id.text;
  if (id.kind == SpanValue::Kind::kNumber) {
    if (std::optional<std::string> number = ExactNumberKey(id.raw)) return "n" + *number;
  }
  return std::nullopt;
}

inline std::optional<std::string> IdKeyOfText(std::string_view raw) {
  const std::optional<SpanValue> value = ReadSpans(raw);
  return value ? IdKey(*value) : std::nullopt;
}

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_JSON_SPANS_H_
