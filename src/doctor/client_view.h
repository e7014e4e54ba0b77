#ifndef HALVOREN_DOCTOR_CLIENT_VIEW_H_
#define HALVOREN_DOCTOR_CLIENT_VIEW_H_

#include <optional>
#include <string>

#include "control/control_dir.h"
#include "doctor/doctor_output.h"

namespace halvoren {

// In words, the rule that chose the directory, with the path or value it came from: "under
// HOME, "/home/you"".
std::string RuleText(const ControlDirChoice& choice);

// The same choice again under the environments clients commonly leave a server (only PATH, and
// the terminal's without TMPDIR), each said against `here`. Returns the directory a client's
// entry must name with --halvoren-control-dir=: the switch's value when one was given, or the
// directory used here when it holds a control record that a client would not find.
std::optional<std::string> ShowClientView(DoctorOutput& out,
                                          const std::optional<std::string>& switch_value,
                                          const ControlDirChoice& here);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_CLIENT_VIEW_H_
