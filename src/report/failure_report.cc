/*
 * Holds the text and exit status of each failure and a single recorded failure for the process,
 * and writes that record out. ReportFailure stores the first failure and, unless reports are
 * quiet, passes control to WriteRecordedReport, which writes to standard error and, in check mode,
 * to standard output. The exit status and LastReport are read from the same record until
 * ForgetReport empties it. The state is plain variables without a lock, so calls must not overlap
 * between threads.
 */
#include "report/failure_report.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/write_all.h"
#include "json/json.h"

namespace halvoren {
namespace {

// Indexed by the numeric value of Failure, so the rows must stand in the order of the enumerators:
// kChannelMissing is 5 and takes the sixth row, with status 2. A row left out at the end would be
// filled with empty text and status 0.
constexpr std::array<FailureRow, 16> kFailureRows = {{
    {"BROWSER_NOT_RUNNING", "The Halvoren browser is not running (no control.json).", 2},
    {"CONTROL_DAMAGED", "control.json is damaged. Restart the Halvoren browser.", 1},
    {"BROWSER_NOT_RUNNING", "The Halvoren browser is not running.", 2},
    {"PROTOCOL_MISMATCH",
     "Protocol mismatch between the browser and this shim. Update the Halvoren browser.", 1},
    {"CHANNEL_FOREIGN", "control.json points to an unexpected channel.", 1},
    {"CHANNEL_UNREACHABLE", "The browser channel is missing. Restart the Halvoren browser.", 2},
    {"CHANNEL_FOREIGN", "The browser channel belongs to another user.", 1},
    {"BROWSER_NOT_RUNNING", "control.token is missing. Restart the Halvoren browser.", 2},
    {"CHANNEL_UNREACHABLE", "Could not create a socket.", 1},
    {"CHANNEL_UNREACHABLE", "Could not connect to the browser channel.", 2},
    {"HELLO_FAILED", "Could not send hello.", 1},
    {"HELLO_FAILED", "The browser closed the connection during hello.", 1},
    {"HELLO_FAILED", "hello failed: ", 1},
    {"MCP_FAILED", "The browser did not answer initialize.", 1},
    {"MCP_FAILED", "The browser did not answer tools/list.", 1},
    {"MCP_FAILED", "The browser's tool list is not the one this shim expects.", 1},
}};

constexpr std::string_view kStderrPrefix = "halvoren_mcp_shim: ";

bool check_mode_flag = false;
std::optional<Failure> reported;
std::string reported_message;
bool quiet = false;

}  // namespace

const FailureRow& RowOf(Failure failure) { return kFailureRows[static_cast<size_t>(failure)]; }

bool MayPassByItself(Failure failure) {
  // The exit status cannot replace this list: the first five carry status 2, but the two hello
  // failures carry 1.
  switch (failure) {
    case Failure::kNoControlRecord:
    case Failure::kBrowserNotRunning:
    case Failure::kChannelMissing:
    case Failure::kTokenMissing:
    case Failure::kConnectFailed:
    // A browser on its way out may take the connection and close it before or after the hello
    // is written: the write fails then, or the reply never comes.
    case Failure::kHelloNotSent:
    case Failure::kHelloNoReply:
      return true;
    default:
      return false;
  }
}

void SetCheckMode(bool check_mode) { check_mode_flag = check_mode; }
bool CheckMode() { return check_mode_flag; }

void ReportFailure(Failure failure, std::string_view detail) {
  if (reported) return;
  reported = failure;
  reported_message = std::string(RowOf(failure).message);
  // Joined without a separator, which is why the refused hello's row ends in a space: detail "bad"
  // gives "hello failed: bad".
  reported_message += detail;
  if (!quiet) WriteRecordedReport();
}

void SetReportsQuiet(bool quiet_reports) { quiet = quiet_reports; }

void WriteRecordedReport() {
  if (!reported) return;
  SayOnStderr(reported_message);
  if (check_mode_flag) {
    WriteAll(1, BuildCheckReport(false, RowOf(*reported).code, reported_message, 0, {}));
  }
}

void ForgetReport() {
  reported.reset();
  reported_message.clear();
}

void SayOnStderr(std::string_view message) {
  WriteAll(2, std::string(kStderrPrefix) + std::string(message) + '\n');
}

// Status 1 also covers a run with no record, including one after ForgetReport.
int ReportedExitStatus() { return reported ? RowOf(*reported).exit_status : 1; }

std::optional<ReportedFailure> LastReport() {
  if (!reported) return std::nullopt;
  // The code views the static table and the message is a copy, so the result outlives
  // ForgetReport.
  return ReportedFailure{RowOf(*reported).code, reported_message, *reported};
}

std::string BuildCheckReport(bool ok, std::string_view code, std::string_view message,
                             int32_t tools, std::string_view browser_version) {
  JsonObject report;
  SetMember(report, "ok", ok);
  if (ok) {
    SetMember(report, "tools", tools);
    SetMember(report, "browserVersion", std::string(browser_version));
  } else {
    SetMember(report, "error", std::string(code));
    SetMember(report, "message", std::string(message));
  }
  return ToJsonLine(JsonValue(std::move(report)));
}

}  // namespace halvoren
