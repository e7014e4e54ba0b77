#ifndef HALVOREN_DOCTOR_STARTUP_WALK_H_
#define HALVOREN_DOCTOR_STARTUP_WALK_H_

#include <string>

#include "control/control_dir.h"
#include "doctor/doctor_output.h"

namespace halvoren {

// Walks the start-up from the control directory `choice` names on as a run makes it, through the
// same stages, one line per step with what it saw: control.json, the channel, control.token, the
// connect and the peer, the hello, then MCP (WalkMcp). Stops at the first failed step, as a run
// would. Returns the exit status of that step's failure row, or 0 when every step passed. Reports
// must be quiet: the story goes to standard output.
int WalkStartUp(DoctorOutput& out, const ControlDirChoice& choice);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_STARTUP_WALK_H_
