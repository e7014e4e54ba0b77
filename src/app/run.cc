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
#include "base/clock.h"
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
#include "trace/trace_path.h"
#include "trace/trace_summary.h"
#include "trace/trace_writer.h"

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

// The table of a trace file on standard output. Returns 0, or 1 after one line on standard error
// when there is no file to read or standard output cannot take the table.
int PrintTraceSummary(const CommandLine& command_line) {
  std::optional<std::string> path = command_line.Value(kTraceSummarySwitch);
  if (path->empty()) path = DefaultTracePath();
  TraceSummary summary;
  if (!path || !SummarizeTraceFile(*path, summary)) {
    SayOnStderr("The trace file cannot be read.");
    return 1;
  }
  return WriteAll(1, summary.Table()) ? 0 : 1;
}

// The trace of a relayed session, when asked for and its file can be opened.
std::optional<TraceWriter> StartTrace(const CommandLine& command_line, bool reconnect) {
  if (!command_line.Has(kTraceSwitch)) return std::nullopt;
  return TraceWriter::Start(command_line.Value(kTraceSwitch), kReleaseVersion, reconnect);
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

  // Kept until the hello's reply is judged, since a refusal may quote it, and wiped as this
  // returns, whatever happened.
  std::optional<SecretBuffer> token = ReadAccessToken(control_dir);
  if (!token) return std::nullopt;

  Connection connection{.channel = ConnectChannel(channel_path),
                        .pending = {},
                        .token_shadow = TokenShadow(token->view())};
  if (!connection.channel.valid()) return std::nullopt;

  const std::string engine_run = command_line.AsciiValue(kEngineRunSwitch);
  if (!RunHello(connection.channel.get(), token->view(), engine_run, CheckMode(),
                connection.pending, hello_reply)) {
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
  if (command_line.Has(kTraceSummarySwitch)) return PrintTraceSummary(command_line);
  if (command_line.Has(kDoctorSwitch)) {
    const std::string program = std::string(kProgramName) + " " + std::string(kReleaseVersion);
    return RunDoctor({.control_dir_switch = ControlDirSwitchOf(command_line), .program = program});
  }
  SetCheckMode(command_line.Has(kCheckSwitch));
  const bool reconnect = !CheckMode() && command_line.Has(kReconnectSwitch);
  // A browser that is only late or away is waited for; what it meant is said once it is clear.
  SetReportsQuiet(reconnect);

  // With the switch the first start-up holds the client unread, as every later one does: a
  // browser that takes the connection and never answers is given up on within the late wait,
  // which counts from here.
  if (reconnect) SetStartUpPatience(int64_t{kLateBrowserWaitMs} * 1000);
  const int64_t run_start_us = MonotonicMicros();
  if (CheckMode()) {
    JsonValue hello_reply;
    std::optional<Connection> started = StartUp(command_line, hello_reply);
    if (!started) return ReportedExitStatus();
    return RunSelfCheck(started->channel.get(), hello_reply, started->pending);
  }
  std::optional<Connection> started = StartUpForRelay(command_line);
  if (reconnect) {
    const std::optional<ReportedFailure> failure = LastReport();
    if (!started && !(failure && MayPassByItself(failure->failure))) {
      // Damaged, foreign or refusing: waiting would not mend it.
      WriteRecordedReport();
      return FailedRun();
    }
    // Each later start-up holds the client unread while it runs: it may take no longer than the
    // replay, after which the browser counts as away as well.
    SetStartUpPatience(int64_t{kReplayWaitMs} * 1000);
    const Connect again = [&command_line] { return StartUpForRelay(command_line); };
    std::optional<TraceWriter> trace = StartTrace(command_line, true);
    return KeepSession(std::move(started), again, run_start_us, trace ? &*trace : nullptr);
  }
  if (!started) return FailedRun();
  if (std::optional<TraceWriter> trace = StartTrace(command_line, false)) {
    trace->HideSecret(started->token_shadow);
    return RelayStdioTraced(started->channel.get(), started->pending, *trace);
  }
  return RelayStdio(started->channel.get(), started->pending);
}

}  // namespace halvoren
