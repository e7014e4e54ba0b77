// Where the trace goes: the switch's path, or the user's state directory.
#ifndef HALVOREN_TRACE_TRACE_PATH_H_
#define HALVOREN_TRACE_TRACE_PATH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// `pattern` with each "%p" replaced by `pid` and each "%%" by "%".
std::string ExpandTracePath(std::string_view pattern, int64_t pid);

// $XDG_STATE_HOME/halvoren-mcp-shim/trace.jsonl, or without it (or with a relative one)
// HOME/.local/state/halvoren-mcp-shim/trace.jsonl, HOME being, when the client left it out, the
// home that the system's user file gives, as for the control directory. Returns nothing without
// either home. `user_file` is for tests.
std::optional<std::string> DefaultTracePath(const std::string& user_file = "/etc/passwd");

// Makes the directories on the way to `file` that are missing, each with mode 0700. Returns
// whether the file's directory is there now.
bool MakeTraceDirectories(const std::string& file);

}  // namespace halvoren

#endif  // HALVOREN_TRACE_TRACE_PATH_H_
