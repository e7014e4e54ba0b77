#include "doctor/mcp_walk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/write_all.h"
#include "channel/hello.h"
#include "channel/line_reader.h"
#include "check/self_check.h"
#include "doctor/doctor_output.h"
#include "doctor/failed_step.h"
#include "json/json.h"
#include "report/failure_report.h"

namespace halvoren {
namespace {

constexpr std::string_view kStatelessVersion = "2026-07-28";
constexpr std::string_view kDiscoverId = "hv-doctor-discover";
constexpr std::string_view kStatelessToolsId = "hv-doctor-tools";

// A request of the stateless era: its version and the client's capabilities ride in _meta.
JsonObject StatelessRequest(std::string_view id, std::string_view method) {
  JsonObject meta;
  SetMember(meta, "io.modelcontextprotocol/protocolVersion", std::string(kStatelessVersion));
  SetMember(meta, "io.modelcontextprotocol/clientCapabilities", JsonObject());
  JsonObject params;
  SetMember(params, "_meta", std::move(meta));
  JsonObject request;
  SetMember(request, "jsonrpc", "2.0");
  SetMember(request, "id", std::string(id));
  SetMember(request, "method", std::string(method));
  SetMember(request, "params", std::move(params));
  return request;
}

// Sends `request` and waits for the reply with its id. Returns nothing when it cannot be sent or
// no reply comes (the line reader's deadline, the end of the connection, too many other lines).
std::optional<JsonValue> Ask(int channel, const JsonObject& request, std::string_view id,
                             std::string& pending) {
  JsonValue reply;
  std::string line;
  if (!WriteAll(channel, ToJsonLine(JsonValue(request))) ||
      !WaitForReply(channel, pending, id, line, &reply)) {
    return std::nullopt;
  }
  return reply;
}

// The browser's `words` as shown: without the token, which it may quote back, then escaped.
std::string BrowserWords(std::string_view words, std::string_view token) {
  return Printable(RedactToken(words, token));
}

// "error CODE, "MESSAGE"" of an error reply; empty when the reply holds no error object.
std::string ErrorText(const JsonValue& reply, std::string_view token) {
  const JsonObject* object = AsObject(reply);
  const JsonObject* error = object ? ObjectMemberOf(*object, "error") : nullptr;
  if (error == nullptr) return {};
  const std::optional<int32_t> code = IntMemberOf(*error, "code");
  const std::string* message = StringMemberOf(*error, "message");
  return "error " + (code ? Decimal(*code) : std::string("without a code")) +
         (message ? ", \"" + BrowserWords(*message, token) + '"' : std::string());
}

std::string NoReply() {
  return "no reply within " + Decimal(kLineTimeout / 1'000'000) +
         " s, or the browser closed the connection";
}

// tools/list, asked with `request`, judged as check mode judges it. Returns 0, or the status of
// the failed step's row after writing it.
int ToolsListStep(DoctorOutput& out, std::string_view step, int channel, const JsonObject& request,
                  std::string_view id, std::string& pending, std::string_view token) {
  const int64_t start = MonotonicMicros();
  const std::optional<JsonValue> reply = Ask(channel, request, id, pending);
  const int64_t took = MonotonicMicros() - start;
  if (!reply) {
    ReportFailure(Failure::kToolsListUnanswered);
    return FailedStep(out, step, NoReply());
  }
  const int32_t tools = ToolCountOf(*reply);
  if (tools != kExpectedToolCount) {
    ReportFailure(Failure::kToolListUnexpected);
    const std::string error = ErrorText(*reply, token);
    return FailedStep(out, step,
                      tools < 0 ? (error.empty() ? std::string("a reply without result.tools")
                                                 : "answered with " + error)
                                : Decimal(tools) + " tools, where this shim expects " +
                                      Decimal(kExpectedToolCount));
  }
  out.Step(Mark::kPassed, step, Decimal(tools) + " tools in " + Milliseconds(took));
  return 0;
}

// The stateless era. Returns 0, or the status of the failed step's row.
int StatelessSteps(DoctorOutput& out, int channel, std::string& pending, std::string_view token) {
  constexpr std::string_view kStep = "server/discover";
  const std::optional<JsonValue> reply =
      Ask(channel, StatelessRequest(kDiscoverId, "server/discover"), kDiscoverId, pending);
  const JsonObject* object = reply ? AsObject(*reply) : nullptr;
  if (!reply) {
    // Silence or a closed connection says nothing of the era: a browser that is hung or gone
    // does not answer initialize either, and that is where a run finds out.
    out.Step(Mark::kNote, kStep, "not answered: " + NoReply());
    out.Detail("Check mode does not ask it; initialize, below, is the step a run takes.");
    return 0;
  }
  if (object == nullptr || MemberOf(*object, "result") == nullptr) {
    const std::string error = ErrorText(*reply, token);
    out.Step(Mark::kNote, kStep,
             "not answered: " + (error.empty() ? std::string("a reply without a result") : error) +
                 "; the browser does not speak the stateless era");
    out.Detail("Clients of that era fall back to a session opened with initialize, below.");
    return 0;
  }
  const JsonArray* versions = ArrayAtPath(*object, "result.supportedVersions");
  std::string seen = "answered";
  if (versions != nullptr) {
    std::string list;
    for (const JsonValue& version : *versions) {
      const std::string* text = std::get_if<std::string>(&version.storage);
      if (text == nullptr) continue;
      list += list.empty() ? BrowserWords(*text, token) : ", " + BrowserWords(*text, token);
    }
    seen += "; versions " + (list.empty() ? std::string("none named") : list);
  }
  out.Step(Mark::kPassed, kStep, seen);
  return ToolsListStep(out, "tools/list, stateless", channel,
                       StatelessRequest(kStatelessToolsId, "tools/list"), kStatelessToolsId,
                       pending, token);
}

// The session era, as check mode holds it. Returns 0, or the status of the failed step's row.
int SessionSteps(DoctorOutput& out, int channel, std::string& pending, std::string_view token) {
  constexpr std::string_view kStep = "initialize";
  const std::optional<JsonValue> reply = Ask(channel, InitializeRequest(), kInitializeId, pending);
  if (!reply) {
    ReportFailure(Failure::kInitializeUnanswered);
    return FailedStep(out, kStep, NoReply());
  }
  const JsonObject* object = AsObject(*reply);
  const std::string* version = object ? StringAtPath(*object, "result.protocolVersion") : nullptr;
  const std::string error = ErrorText(*reply, token);
  // Check mode takes any reply with the id; so does the doctor, and says what it was.
  out.Step(Mark::kPassed, kStep,
           version != nullptr ? "protocol version " + BrowserWords(*version, token)
           : error.empty()    ? std::string("answered, with no protocol version")
                              : "answered with " + error);
  return ToolsListStep(out, "tools/list, session", channel, ToolsListRequest(), kToolsListId,
                       pending, token);
}

}  // namespace

int WalkMcp(DoctorOutput& out, int channel, std::string& pending, std::string_view token) {
  if (const int status = StatelessSteps(out, channel, pending, token); status != 0) return status;
  return SessionSteps(out, channel, pending, token);
}

}  // namespace halvoren
