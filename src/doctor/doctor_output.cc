#include "doctor/doctor_output.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/write_all.h"

namespace halvoren {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view WordOf(Mark mark) {
  switch (mark) {
    case Mark::kPassed:
      return "passed";
    case Mark::kFailed:
      return "failed";
    case Mark::kNote:
      return "note  ";
  }
  return "";
}

// On a terminal the word gets a mark before it and its colour.
std::string TerminalMark(Mark mark) {
  std::string_view colour = kGreen;
  std::string_view symbol = "\u2714 ";
  if (mark == Mark::kFailed) {
    colour = kRed;
    symbol = "\u2718 ";
  } else if (mark == Mark::kNote) {
    colour = kYellow;
    symbol = "\u2022 ";
  }
  return std::string(colour) + std::string(symbol) + std::string(WordOf(mark)) +
         std::string(kReset);
}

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

void DoctorOutput::Heading(std::string_view title) {
  std::string line;
  if (any_heading_) line += '\n';
  any_heading_ = true;
  if (terminal_) line += kBold;
  line += title;
  if (terminal_) line += kReset;
  Write(line);
}

void DoctorOutput::Step(Mark mark, std::string_view step, std::string_view seen) {
  std::string line = "  ";
  line += terminal_ ? TerminalMark(mark) : std::string(WordOf(mark));
  line += "  ";
  line += step;
  line += ": ";
  line += seen;
  Write(line);
}

void DoctorOutput::Detail(std::string_view text) {
  // Under the step's name: past the indent, the word (and on a terminal its mark) and two spaces.
  Write(std::string(terminal_ ? 12 : 10, ' ') + std::string(text));
}

void DoctorOutput::Item(std::string_view text) { Write("  " + std::string(text)); }

void DoctorOutput::Write(const std::string& line) {
  // Line by line, so that a person sees each step as it is made: a connect or a reply may take
  // up to 15 seconds.
  WriteAll(1, line + "\n");
}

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

std::string Quoted(std::string_view text) {
  // Built up in place: GCC 12 at -O3 misreads '"' + std::string as an overlapping copy.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += Printable(text);
  quoted += '"';
  return quoted;
}

std::string Decimal(int64_t value) { return std::to_string(value); }

std::string Milliseconds(int64_t micros) {
  const int64_t tenths = (micros + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  text += '.';
  text += std::to_string(tenths % 10);
  text += " ms";
  return text;
}

}  // namespace halvoren
