// halvoren_stand_in_browser: publishes a control directory and serves its channel the way the
// shim expects the Halvoren browser to, so that the shim can be tried, tested and measured
// where no browser runs.
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include "access_token.h"
#include "base/command_line.h"
#include "base/scoped_fd.h"
#include "base/standard_fds.h"
#include "base/trim.h"
#include "base/write_all.h"
#include "connection_server.h"
#include "control_publish.h"
#include "options.h"
#include "shutdown_signals.h"
#include "tool_change.h"

namespace halvoren::stand_in {
namespace {

int Fail(std::string_view message) {
  WriteAll(STDERR_FILENO, "halvoren_stand_in_browser: " + std::string(message) + "\n");
  return 1;
}

// Entries written so far are removed again, so that a failed start leaves nothing that a shim
// could mistake for a running browser.
int FailPublished(const ControlPaths& paths, std::string_view message) {
  RemoveControlEntries(paths);
  return Fail(message);
}

int Run(int argc, const char* const* argv) {
  // A client that went away must show up as a failed write on its own connection; so must a
  // standard stream that is a pipe without a reader (see EnsureStandardDescriptors).
  std::signal(SIGPIPE, SIG_IGN);
  if (!EnsureStandardDescriptors()) return 1;
  std::string error;
  const CommandLine command_line = CommandLine::Parse(argc, argv);
  if (command_line.Has(kHelpOption) || command_line.Has("h")) {
    return WriteAll(STDOUT_FILENO, kUsage) ? 0 : 1;
  }
  // Switches only: an argument that is none (a directory without --control-dir=, or whatever
  // follows "--", which the switch rules pass over) would leave the default in its place.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = TrimAsciiWhitespace(argv[i]);
    if (argument.size() < 2 || argument.front() != '-' || argument == "--") {
      return Fail("unexpected argument " + std::string(argv[i]) + " (--help lists the switches)");
    }
  }
  const std::optional<Options> options = ParseOptions(command_line, error);
  if (!options) return Fail(error);
  const std::optional<ScopedFd> shutdown_signals = CatchShutdownSignals();
  if (!shutdown_signals) return Fail("cannot catch SIGTERM and SIGINT");
  std::optional<ScopedFd> tool_change_signal;
  if (options->tool_count_on_signal) {
    tool_change_signal = CatchToolChangeSignal();
    if (!tool_change_signal) return Fail("cannot catch SIGUSR1");
  }

  const ControlPaths paths = ControlPathsFor(options->control_dir);
  if (!PrepareControlDir(paths, error)) return Fail(error);
  ServeConfig config;
  const std::optional<std::string> token = NewAccessToken();
  if (!token) return Fail("no random bytes for the access token");
  config.token = *token;
  config.mcp.tool_count = options->tool_count;
  config.mcp.tool_count_on_signal = options->tool_count_on_signal;
  config.mcp.initialize_protocol_version = options->initialize_protocol_version;
  config.mcp.stateless = !options->sessions_only;
  config.serve_command = options->serve_command;
  if (!WriteTokenFile(paths, config.token, error)) return FailPublished(paths, error);
  const std::optional<ScopedFd> listener = ListenOnChannel(paths, error);
  if (!listener) return FailPublished(paths, error);
  // Last, so that a shim that finds the record can connect at once.
  if (!WriteControlRecord(paths, error)) return FailPublished(paths, error);
  WriteAll(STDOUT_FILENO, "ready " + options->control_dir + "\n");

  ServeUntilShutdown(listener->get(), shutdown_signals->get(),
                     tool_change_signal ? tool_change_signal->get() : -1, config);
  RemoveControlEntries(paths);
  // Connection threads may still be running: leaving without static destructors or atexit
  // handlers keeps them from racing the teardown. Children of --serve-command get SIGTERM as
  // their parent thread goes.
  _exit(0);
}

}  // namespace
}  // namespace halvoren::stand_in

int main(int argc, char** argv) { return halvoren::stand_in::Run(argc, argv); }
