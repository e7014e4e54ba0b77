#ifndef HALVOREN_DOCTOR_CLIENT_VIEW_H_
#define HALVOREN_DOCTOR_CLIENT_VIEW_H_

#include <optional>
#include <string>

#include "doctor/doctor_output.h"

namespace halvoren {

// The control directory a run would take, and in words the rule that chose it, with its path.
struct ControlDirChoice {
  std::string dir;
  std::string rule;
};
ControlDirChoice ChooseControlDir(const std::optional<std::string>& switch_value);

// The same choice again under the environments clients commonly leave a server (only PATH, and
// the terminal's without TMPDIR), each said against `here`. Returns the directory a client's
// entry must name with --halvoren-control-dir=: the switch's value when one was given, or the
// directory used here when it holds a control record that a client would not find.
std::optional<std::string> ShowClientView(DoctorOutput& out,
                                          const std::optional<std::string>& switch_value,
                                          const ControlDirChoice& here);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_CLIENT_VIEW_H_
