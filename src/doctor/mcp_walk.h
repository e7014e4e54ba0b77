#ifndef HALVOREN_DOCTOR_MCP_WALK_H_
#define HALVOREN_DOCTOR_MCP_WALK_H_

#include <string>
#include <string_view>

#include "doctor/doctor_output.h"

namespace halvoren {

// MCP on the admitted `channel`, in both eras, the way clients open a session now: the stateless
// discovery first (server/discover, then tools/list with the version in _meta when it is
// answered), then the session (initialize and tools/list, as check mode sends them). A browser
// that does not speak the stateless era gets a note, not a failure: clients fall back to the
// session, and check mode asks nothing else. The session era is judged as check mode judges it.
// Every text of the browser's it shows is cleared of `token` first. Returns the exit status of
// the failed step's row, or 0.
int WalkMcp(DoctorOutput& out, int channel, std::string& pending, std::string_view token);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_MCP_WALK_H_
