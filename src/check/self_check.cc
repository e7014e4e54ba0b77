#include "check/self_check.h"

#include <string>
#include <string_view>

#include "base/write_all.h"
#include "channel/hello.h"
#include "channel/line_reader.h"
#include "json/json.h"
#include "report/failure_report.h"

namespace halvoren {

std::string BrowserVersionOf(const JsonValue& hello_reply) {
  const JsonObject* object = AsObject(hello_reply);
  const std::string* version = object ? StringAtPath(*object, "result.browserVersion") : nullptr;
  return version ? *version : std::string();
}

JsonObject InitializeRequest() {
  JsonObject client_info;
  SetMember(client_info, "name", std::string(kCheckClientName));
  SetMember(client_info, "version", std::string(kWireClientVersion));
  JsonObject params;
  SetMember(params, "protocolVersion", "2025-06-18");
  SetMember(params, "capabilities", JsonObject());
  SetMember(params, "clientInfo", std::move(client_info));
  JsonObject request;
  SetMember(request, "jsonrpc", "2.0");
  SetMember(request, "id", std::string(kInitializeId));
  SetMember(request, "method", "initialize");
  SetMember(request, "params", std::move(params));
  return request;
}

JsonObject ToolsListRequest() {
  JsonObject request;
  SetMember(request, "jsonrpc", "2.0");
  SetMember(request, "id", std::string(kToolsListId));
  SetMember(request, "method", "tools/list");
  return request;
}

namespace {

// Sends one request and waits for the reply with its id. Returns false after reporting.
bool Exchange(int channel, const JsonObject& request, std::string_view id, std::string& pending,
              JsonValue& reply, Failure failure) {
  std::string line;
  if (!WriteAll(channel, ToJsonLine(JsonValue(request))) ||
      !WaitForReply(channel, pending, id, line, &reply)) {
    ReportFailure(failure);
    return false;
  }
  return true;
}

}  // namespace

int32_t ToolCountOf(const JsonValue& reply) {
  const JsonObject* object = AsObject(reply);
  const JsonArray* tools = object ? ArrayAtPath(*object, "result.tools") : nullptr;
  return tools ? static_cast<int32_t>(ArraySize(*tools)) : -1;
}

int RunSelfCheck(int channel, const JsonValue& hello_reply, std::string& pending) {
  const std::string browser_version = BrowserVersionOf(hello_reply);
  const JsonObject initialize = InitializeRequest();
  const JsonObject tools_list = ToolsListRequest();
  JsonValue reply;
  if (!Exchange(channel, initialize, kInitializeId, pending, reply,
                Failure::kInitializeUnanswered) ||
      !Exchange(channel, tools_list, kToolsListId, pending, reply, Failure::kToolsListUnanswered)) {
    return 1;
  }
  if (ToolCountOf(reply) != kExpectedToolCount) {
    ReportFailure(Failure::kToolListUnexpected);
    return 1;
  }
  WriteAll(1, BuildCheckReport(true, {}, {}, kExpectedToolCount, browser_version));
  return 0;
}

}  // namespace halvoren
