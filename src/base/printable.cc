#include "base/printable.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvoren {
namespace {

// The length of the well-formed UTF-8 character at the front of `bytes`, with its code point in
// `code_point`; 0 when the bytes there begin no well-formed character.
size_t WellFormedLength(std::string_view bytes, uint32_t& code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xbf;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    if (lead == 0xe0) second_low = 0xa0;
    if (lead == 0xed) second_high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xf0) second_low = 0x90;
    if (lead == 0xf4) second_high = 0x8f;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xbf;
    if (byte(i) < low || byte(i) > high) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  return length;
}

// What a terminal acts on rather than shows: the C0 controls and DEL, the C1 controls (U+009B
// starts an escape sequence in common terminals as ESC [ does), and the bidirectional
// overrides and isolates, which turn the rest of the line around.
bool IsControlCharacter(uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||
         (code_point >= 0x202a && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  // A path is never longer; the browser's words can fill a whole line of a megabyte, which no
  // one reads on a terminal.
  constexpr size_t kShownMaxBytes = 4096;
  std::string shown;
  shown.reserve(std::min(text.size(), kShownMaxBytes));
  std::string_view rest = text.substr(0, kShownMaxBytes);
  while (!rest.empty()) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte >= 0x20 && byte < 0x7f) {
      shown += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    if (byte == '\n' || byte == '\t') {
      shown += byte == '\n' ? "\\n" : "\\t";
      rest.remove_prefix(1);
      continue;
    }
    uint32_t code_point = 0;
    const size_t length = WellFormedLength(rest, code_point);
    if (length > 0 && !IsControlCharacter(code_point)) {
      shown.append(rest.substr(0, length));
      rest.remove_prefix(length);
      continue;
    }
    // A control character whole, or one byte that begins no character: a terminal in another
    // encoding may read it as one.
    for (const char c : rest.substr(0, std::max<size_t>(length, 1))) {
      const auto escaped = static_cast<unsigned char>(c);
      shown += "\\x";
      shown += kHex[escaped >> 4];
      shown += kHex[escaped & 0xf];
    }
    rest.remove_prefix(std::max<size_t>(length, 1));
  }
  if (text.size() > kShownMaxBytes) {
    shown += "... (";
    shown += std::to_string(text.size());
    shown += " bytes in all)";
  }
  return shown;
}

}  // namespace halvoren
