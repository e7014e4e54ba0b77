#include "doctor/doctor_output.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/printable.h"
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
