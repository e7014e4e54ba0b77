// --halvoren-doctor: the start-up told step by step to a person at a terminal, then the control
// directory as a client would find it, then the commands that register this binary.
#ifndef HALVOREN_DOCTOR_DOCTOR_H_
#define HALVOREN_DOCTOR_DOCTOR_H_

#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

struct DoctorRequest {
  std::optional<std::string> control_dir_switch;
  // "halvoren_mcp_shim 1.0.0", the first words of the output.
  std::string_view program;
};

// Writes the whole story on standard output only (plain text; marks and colour when it is a
// terminal), writes no file and never a byte of the token. Returns the exit status of the failed
// step's row, as check mode would have ended, or 0 when every step passed.
int RunDoctor(const DoctorRequest& request);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_DOCTOR_H_
