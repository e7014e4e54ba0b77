// Every way a run can fail, with the code, message and exit status fixed for it, and the one
// place that tells the user about it.
#ifndef HALVOREN_REPORT_FAILURE_REPORT_H_
#define HALVOREN_REPORT_FAILURE_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// In the order in which a run meets them.
enum class Failure : uint8_t {
  kNoControlRecord,
  kControlDamaged,
  kBrowserNotRunning,
  kProtocolMismatch,
  kChannelUnexpected,
  kChannelMissing,
  kChannelOtherUser,
  kTokenMissing,
  kSocketFailed,
  kConnectFailed,
  kHelloNotSent,
  kHelloNoReply,
  kHelloRefused,
  kInitializeUnanswered,
  kToolsListUnanswered,
  kToolListUnexpected,
};

struct FailureRow {
  std::string_view code;
  std::string_view message;
  int exit_status;
};

const FailureRow& RowOf(Failure failure);

// Whether the failure is what a browser that is starting or going looks like, and so may pass by
// itself: no control record yet or any more, a record whose process has gone, no channel or token
// yet, a channel that refuses the connection or closes it before the hello is answered. A kept
// session (--halvoren-reconnect) waits these out from its first start-up on; any other failure
// (a damaged or foreign record or channel, a refused hello, ...) ends its run at once.
bool MayPassByItself(Failure failure);

// Set once at start-up; a failure in check mode is also reported as JSON on standard output.
void SetCheckMode(bool check_mode);
bool CheckMode();

// Writes "halvoren_mcp_shim: " and the row's message (followed by `detail`, the browser's own
// words for a refused hello) to standard error and, in check mode, the JSON failure report to
// standard output. Write failures are ignored. Only the first report of a run is written.
void ReportFailure(Failure failure, std::string_view detail = {});

// While quiet, a failure is only recorded (the first of the run, as ever): a run that tries the
// start-up again and again says once what it met, not at every try.
void SetReportsQuiet(bool quiet);
// Writes the recorded failure as ReportFailure would have.
void WriteRecordedReport();
// Forgets the recorded failure, so that the next try records its own.
void ForgetReport();

// A line of the shim's own on standard error that is no failure: "halvoren_mcp_shim: " and
// `message`.
void SayOnStderr(std::string_view message);

// The exit status of the failure reported in this run.
int ReportedExitStatus();

// The failure reported in this run as the user read it: its code and its whole message (the
// browser's words included), without the program's prefix, and the row it came from.
struct ReportedFailure {
  std::string_view code;
  std::string message;
  Failure failure;
};
std::optional<ReportedFailure> LastReport();

// The check report line: {"error":code,"message":message,"ok":false} when !ok, else
// {"browserVersion":version,"ok":true,"tools":tools}; a line feed ends it.
std::string BuildCheckReport(bool ok, std::string_view code, std::string_view message,
                             int32_t tools, std::string_view browser_version);

}  // namespace halvoren

#endif  // HALVOREN_REPORT_FAILURE_REPORT_H_
