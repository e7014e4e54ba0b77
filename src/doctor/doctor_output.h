// The doctor's text on standard output: headings, one line per step with its mark, and the
// indented lines that follow a step. Marks and colour only on a terminal; plain words otherwise.
#ifndef HALVOREN_DOCTOR_DOCTOR_OUTPUT_H_
#define HALVOREN_DOCTOR_DOCTOR_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace halvoren {

enum class Mark : uint8_t { kPassed, kFailed, kNote };

class DoctorOutput {
 public:
  explicit DoctorOutput(bool terminal) : terminal_(terminal) {}

  // A blank line before every heading but the first.
  void Heading(std::string_view title);
  // "  passed  STEP: SEEN"
  void Step(Mark mark, std::string_view step, std::string_view seen);
  // A line under the last step or heading, indented to its text.
  void Detail(std::string_view text);
  // A line of its own, two spaces in.
  void Item(std::string_view text);

 private:
  void Write(const std::string& line);

  bool terminal_;
  bool any_heading_ = false;
};

// `text` with each control character written as \n, \t or \xNN for each of its bytes: the C0
// controls and DEL, the C1 controls (U+0080 to U+009F) and the bidirectional overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069); so is each byte that begins no well-formed UTF-8
// character. A path, a process name or the browser's words can hold any byte, and must neither
// break the line, nor reach the terminal as an escape sequence, nor turn the line around. Past
// 4096 bytes only the length is told.
std::string Printable(std::string_view text);

// Printable(text) between double quotes, as the doctor shows paths and the browser's words.
std::string Quoted(std::string_view text);

// A number as text, for the many places that put one into a line.
std::string Decimal(int64_t value);

// "0.3 ms": microseconds shown as milliseconds with one decimal.
std::string Milliseconds(int64_t micros);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_DOCTOR_OUTPUT_H_
