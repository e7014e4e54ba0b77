#include "app/run.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

// Only glibc gives back the free pages inside its heap; the C++ headers above define __GLIBC__.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/switches.h"
#include "app/version.h"
#include "base/command_line.h"
#include "base/scoped_fd.h"
#include "base/secret_buffer.h"
#include "base/standard_fds.h"
#include "base/write_all.h"
#include "channel/channel_check.h"
#include "channel/hello.h"
#include "channel/line_reader.h"
#include "check/self_check.h"
#include "control/control_dir.h"
#include "control/control_record.h"
#include "doctor/doctor.h"
#include "json/json.h"
#include "relay/relay.h"
#include "report/failure_report.h"
#include "rpc/error_answers.h"
#include "session/session.h"

namespace halvoren {

namespace {

// "halvoren_mcp_shim 1.0.0" and a line feed on standard output. Returns 0, or 1 when standard
// output cannot take it.
// How long a client that writes nothing more may keep a failed run alive.
constexpr int kFailureAnswerIdleMs = 5000;

// The exit status of the failure just reported. In relay mode the client is also answered: it
// hides our standard error in a log the user never opens, and shows an error answer instead.
int FailedRun() {
  if (!CheckMode()) {
    if (const std::optional<ReportedFailure> failure = LastReport()) {
      AnswerRequestsUntilQuiet(0, 1, failure->code, failure->message, kFailureAnswerIdleMs);
    }
  }
  return ReportedExitStatus();
}

int PrintVersion() {
  std::string line(kProgramName);
  line += ' ';
  line += kReleaseVersion;
  line += '\n';
  return WriteAll(1, line) ? 0 : 1;
}

std::optional<std::string> ControlDirSwitchOf(const CommandLine& command_line) {
  if (!command_line.Has(kControlDirSwitch)) return std::nullopt;
  return command_line.Value(kControlDirSwitch);
}

// The start-up from the control directory to the admitted channel. Returns nothing after
// reporting the failure (or, with reports quiet, recording it).
std::optional<Connection> StartUp(const CommandLine& command_line, JsonValue& hello_reply) {
  const std::string control_dir = ResolveControlDir(ControlDirSwitchOf(command_line));
  const std::optional<ControlRecord> record = ReadControlRecord(control_dir);
  if (!record) return std::nullopt;

  const std::string channel_path = ExpectedChannelPath(control_dir);
  if (!CheckChannel(channel_path, *record)) return std::nullopt;

  // Wiped by RunHello once the hello is out, and by its owner on every earlier way out.
  std::optional<SecretBuffer> token = ReadAccessToken(control_dir);
  if (!token) return std::nullopt;

  Connection connection{.channel = ConnectChannel(channel_path), .pending = {}};
  if (!connection.channel.valid()) return std::nullopt;

  const std::string engine_run = command_line.AsciiValue(kEngineRunSwitch);
  if (!RunHello(connection.channel.get(), *token, engine_run, CheckMode(), connection.pending,
                hello_reply)) {
    return std::nullopt;
  }
  return connection;
}

// The relay needs neither the judged hello reply nor the room the line reader grew for it: a long
// reply of many small values would otherwise stay resident for the whole session. Freeing is not
// enough: glibc gives memory back to the system only from the top of its heap, and megabytes of
// a parsed reply lie below what is still in use; malloc_trim gives back every free page.
std::optional<Connection> StartUpForRelay(const CommandLine& command_line) {
  std::optional<Connection> connection;
  {
    JsonValue hello_reply;
    connection = StartUp(command_line, hello_reply);
  }
  if (connection) connection->pending.shrink_to_fit();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  return connection;
}

}  // namespace

int Run(int argc, const char* const* argv) {
  // A client or browser that went away must show up as a failed write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  const CommandLine command_line = CommandLine::Parse(argc, argv);
  // Before any file is opened, the standard descriptors included: the version needs no home,
  // no control directory and no standard input.
  if (command_line.Has(kVersionSwitch)) return PrintVersion();
  // A standard descriptor that stays closed would be taken by the next one we open, which must
  // not happen; with fewer than two descriptors to spare there is no way to say so either.
  if (!EnsureStandardDescriptors()) return 1;
  if (command_line.Has(kDoctorSwitch)) {
    const std::string program = std::string(kProgramName) + " " + std::string(kReleaseVersion);
    return RunDoctor({.control_dir_switch = ControlDirSwitchOf(command_line), .program = program});
  }
  SetCheckMode(command_line.Has(kCheckSwitch));
  const bool reconnect = !CheckMode() && command_line.Has(kReconnectSwitch);
  // A browser that is only late or away is waited for; what it meant is said once it is clear.
  SetReportsQuiet(reconnect);

  if (CheckMode()) {
    JsonValue hello_reply;
    std::optional<Connection> started = StartUp(command_line, hello_reply);
    if (!started) return ReportedExitStatus();
    return RunSelfCheck(started->channel.get(), hello_reply, started->pending);
  }
  std::optional<Connection> started = StartUpForRelay(command_line);
  if (reconnect) {
    if (!started && ReportedExitStatus() != 2) {
      // Damaged, foreign or refusing: waiting would not mend it.
      WriteRecordedReport();
      return FailedRun();
    }
    // Each later start-up holds the client unread while it runs: it may take no longer than the
    // replay, after which the browser counts as away as well.
    SetStartUpPatience(int64_t{kReplayWaitMs} * 1000);
    const Connect again = [&command_line] { return StartUpForRelay(command_line); };
    return KeepSession(std::move(started), again);
  }
  if (!started) return FailedRun();
  return RelayStdio(started->channel.get(), started->pending);
}

}  // namespace halvoren
