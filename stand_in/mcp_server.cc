#include "mcp_server.h"

#include <utility>

#include "base/line_input.h"
#include "base/write_all.h"
#include "json/json.h"
#include "json_rpc.h"
#include "mcp_tools.h"

namespace halvoren::stand_in {
namespace {

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

JsonObject InitializeResult() {
  JsonObject tools;
  SetMember(tools, "listChanged", false);
  JsonObject capabilities;
  SetMember(capabilities, "tools", std::move(tools));
  JsonObject server_info;
  SetMember(server_info, "name", std::string(kServerName));
  SetMember(server_info, "version", std::string(kServerVersion));
  JsonObject result;
  SetMember(result, "protocolVersion", std::string(kMcpProtocolVersion));
  SetMember(result, "capabilities", std::move(capabilities));
  SetMember(result, "serverInfo", std::move(server_info));
  return result;
}

std::string AnswerToolsCall(const JsonValue& id, const JsonObject* params, int tool_count) {
  const std::string* name = params ? StringMemberOf(*params, "name") : nullptr;
  if (!name) return ErrorLine(id, kInvalidParams, "tools/call needs a string params.name");
  const JsonObject no_arguments;
  const JsonObject* arguments = &no_arguments;
  if (const JsonValue* given = MemberOf(*params, "arguments")) {
    arguments = AsObject(*given);
    if (!arguments) return ErrorLine(id, kInvalidParams, "params.arguments must be an object");
  }
  std::string error;
  std::optional<JsonValue> result = CallTool(*name, *arguments, tool_count, error);
  if (!result) return ErrorLine(id, kInvalidParams, std::move(error));
  return ResultLine(id, std::move(*result));
}

std::string AnswerRequest(std::string_view method, const JsonValue& id, const JsonObject* params,
                          int tool_count) {
  if (method == "initialize") return ResultLine(id, InitializeResult());
  if (method == "ping") return ResultLine(id, JsonObject());
  if (method == "tools/list") {
    JsonObject result;
    SetMember(result, "tools", ListTools(tool_count));
    return ResultLine(id, std::move(result));
  }
  if (method == "tools/call") return AnswerToolsCall(id, params, tool_count);
  return ErrorLine(id, kMethodNotFound, "Method not found: " + std::string(method));
}

}  // namespace

std::optional<std::string> AnswerMcpLine(std::string_view line, int tool_count) {
  if (IsBlank(line)) return std::nullopt;
  const std::optional<JsonValue> message = ParseJson(line);
  if (!message) return ErrorLine(nullptr, kParseError, "Parse error");
  const JsonObject* request = AsObject(*message);
  if (!request) return ErrorLine(nullptr, kInvalidRequest, "Invalid Request");
  const JsonValue* id = MemberOf(*request, "id");
  const JsonValue* method = MemberOf(*request, "method");
  if (!method) {
    const bool is_reply = MemberOf(*request, "result") || MemberOf(*request, "error");
    if (!id || is_reply) return std::nullopt;
    return ErrorLine(*id, kInvalidRequest, "Invalid Request: no method");
  }
  // A notification is never answered, not even to say that it was wrong.
  if (!id) return std::nullopt;
  const std::string* name = std::get_if<std::string>(&method->storage);
  if (!name) return ErrorLine(*id, kInvalidRequest, "Invalid Request: method must be a string");
  return AnswerRequest(*name, *id, ObjectMemberOf(*request, "params"), tool_count);
}

void ServeMcp(int fd, std::string& pending, int tool_count) {
  std::string line;
  while (ReadLineWithin(fd, pending, line, std::nullopt, kMcpLineMaxBytes) == LineStatus::kLine) {
    const std::optional<std::string> reply = AnswerMcpLine(line, tool_count);
    if (reply && !WriteAll(fd, *reply)) return;
  }
}

}  // namespace halvoren::stand_in
