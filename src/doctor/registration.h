#ifndef HALVOREN_DOCTOR_REGISTRATION_H_
#define HALVOREN_DOCTOR_REGISTRATION_H_

#include <optional>
#include <string>
#include <string_view>

#include "doctor/doctor_output.h"

namespace halvoren {

// `word` as one word of a POSIX shell command line: as it is when it holds only characters no
// shell treats specially, else in single quotes; in $'...' with \xNN escapes when it holds a
// control byte, so that the command stays one printable line.
std::string ShellWord(std::string_view word);

// The path of the running binary (/proc/self/exe); nothing when the kernel does not give it.
std::optional<std::string> RunningBinary();

// The registration command of each client that has a one-line command (docs/clients.md), for the
// binary at `binary` with `--halvoren-control-dir=DIR` when `control_dir` is given, ready to
// paste; for the other clients, where docs/clients.md gives their entry.
void ShowRegistration(DoctorOutput& out, const std::string& binary,
                      const std::optional<std::string>& control_dir);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_REGISTRATION_H_
