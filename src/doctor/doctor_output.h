// The doctor's text on standard output: headings, one line per step with its mark, and the
// indented lines that follow a step. Marks and colour only on a terminal; plain words otherwise.
#ifndef HALVOREN_DOCTOR_DOCTOR_OUTPUT_H_
#define HALVOREN_DOCTOR_DOCTOR_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/printable.h"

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

// Printable(text) between double quotes, as the doctor shows paths and the browser's words.
std::string Quoted(std::string_view text);

// A number as text, for the many places that put one into a line.
std::string Decimal(int64_t value);

// "0.3 ms": microseconds shown as milliseconds with one decimal.
std::string Milliseconds(int64_t micros);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_DOCTOR_OUTPUT_H_
