#include "options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>

#include "base/home_dir.h"
#include "base/path.h"
#include "control/control_files.h"

namespace halvoren::stand_in {
namespace {

// Plain decimal digits only, so that "+5", " 5" or "5x" are refused rather than half-read.
std::optional<int> ParseToolCount(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, value);
  if (text.empty() || status != std::errc() || stop != end) return std::nullopt;
  if (value < 0 || value > kMaxToolCount) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Options> ParseOptions(const CommandLine& command_line, std::string& error) {
  // A misspelt switch would otherwise leave its default in place without a word.
  for (const std::string& name : command_line.Names()) {
    if (std::find(std::begin(kRunOptions), std::end(kRunOptions), name) == std::end(kRunOptions)) {
      error = "unknown switch --" + name + " (--help lists them)";
      return std::nullopt;
    }
  }
  Options options;
  if (command_line.Has(kControlDirOption)) {
    options.control_dir = command_line.Value(kControlDirOption);
  } else if (const std::optional<std::string> home = HomeDir()) {
    // Where the shim looks when it is given no directory.
    options.control_dir = JoinPath(*home, kControlDirSuffix);
  }
  if (options.control_dir.empty()) {
    error = command_line.Has(kControlDirOption)
                ? "--control-dir needs a directory"
                : "no home directory to put the control directory in; use --control-dir";
    return std::nullopt;
  }
  if (command_line.Has(kToolsOption)) {
    const std::optional<int> count = ParseToolCount(command_line.Value(kToolsOption));
    if (!count) {
      error = "--tools needs a whole number from 0 to " + std::to_string(kMaxToolCount);
      return std::nullopt;
    }
    options.tool_count = *count;
  }
  if (command_line.Has(kToolsOnSignalOption)) {
    options.tool_count_on_signal = ParseToolCount(command_line.Value(kToolsOnSignalOption));
    if (!options.tool_count_on_signal) {
      error = "--tools-on-signal needs a whole number from 0 to " + std::to_string(kMaxToolCount);
      return std::nullopt;
    }
  }
  if (command_line.Has(kServeCommandOption)) {
    options.serve_command = command_line.Value(kServeCommandOption);
    if (options.serve_command.empty()) {
      error = "--serve-command needs a command";
      return std::nullopt;
    }
  }
  if (command_line.Has(kInitializeProtocolVersionOption)) {
    options.initialize_protocol_version = command_line.AsciiValue(kInitializeProtocolVersionOption);
    if (options.initialize_protocol_version.empty()) {
      error = "--initialize-protocol-version needs a version in ASCII";
      return std::nullopt;
    }
  }
  options.sessions_only = command_line.Has(kSessionsOnlyOption);
  return options;
}

}  // namespace halvoren::stand_in
