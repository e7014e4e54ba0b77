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
inline constexpr std::string_view kHelpOption = "help";
// Every switch that takes part in a run; --help ends it before anything else is read.
inline constexpr std::string_view kRunOptions[] = {kControlDirOption,
                                                   kToolsOption,
                                                   kToolsOnSignalOption,
                                                   kServeCommandOption,
                                                   kInitializeProtocolVersionOption,
                                                   kSessionsOnlyOption};

// What --help prints.
inline constexpr std::string_view kUsage =
    "Usage: halvoren_stand_in_browser [--control-dir=DIR] [--tools=N] [--tools-on-signal=M]\n"
    "         [--initialize-protocol-version=VERSION] [--serve-command=COMMAND]\n"
    "         [--sessions-only]\n"
    "Publishes a control directory and serves its channel the way the Halvoren browser does,\n"
    "for the shim's demo, tests and benchmark. Prints \"ready DIR\" once it accepts\n"
    "connections; SIGTERM or SIGINT removes what it published and ends it.\n"
    "  --control-dir=DIR   where to publish (default: the shim's default control directory,\n"
    "                      $HOME/.local/share/halvoren-browser)\n"
    "  --tools=N           how many tools tools/list offers, 0 to 1000 (default 23)\n"
    "  --tools-on-signal=M each SIGUSR1 switches the tool count between N and M and tells\n"
    "                      every listen stream open for tool changes\n"
    "  --initialize-protocol-version=VERSION\n"
    "                      the protocol version initialize answers with (default 2025-06-18)\n"
    "  --serve-command=COMMAND\n"
    "                      join each admitted connection to a fresh /bin/sh -c COMMAND\n"
    "  --sessions-only     speak only sessions opened with initialize, as a browser from\n"
    "                      before the stateless era\n"
    "  --help              print this and exit\n";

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

// Returns nothing with `error` set when a switch is not one of the above or its value cannot be
// used.
std::optional<Options> ParseOptions(const CommandLine& command_line, std::string& error);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_OPTIONS_H_
