// The stand-in's switches: few on purpose; misbehaving browsers belong in the tests' own peers.
#ifndef HALVOREN_STAND_IN_OPTIONS_H_
#define HALVOREN_STAND_IN_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "mcp_server.h"

namespace halvoren::stand_in {

inline constexpr std::string_view kControlDirOption = "control-dir";
inline constexpr std::string_view kToolsOption = "tools";
inline constexpr std::string_view kToolsOnSignalOption = "tools-on-signal";
inline constexpr std::string_view kServeCommandOption = "serve-command";
inline constexpr std::string_view kInitializeProtocolVersionOption = "initialize-protocol-version";
inline constexpr std::string_view kSessionsOnlyOption = "sessions-only";

// The shim's self-check wants exactly this many tools.
inline constexpr int kDefaultToolCount = 23;
inline constexpr int kMaxToolCount = 1000;

struct Options {
  std::string control_dir;
  int tool_count = kDefaultToolCount;
  // The count SIGUSR1 switches to, and the next one back: a browser whose tools change while
  // it runs. None: SIGUSR1 is not caught.
  std::optional<int> tool_count_on_signal;
  // Empty: serve MCP ourselves.
  std::string serve_command;
  // What initialize answers with: another browser release's MCP version, for a client that
  // meets a browser restarted as another release.
  std::string initialize_protocol_version = std::string(kMcpProtocolVersion);
  // A browser of a release before the stateless era: every request is served as in a session.
  bool sessions_only = false;
};

// Returns nothing with `error` set when a switch's value cannot be used.
std::optional<Options> ParseOptions(const CommandLine& command_line, std::string& error);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_OPTIONS_H_
