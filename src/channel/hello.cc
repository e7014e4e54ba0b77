#include "channel/hello.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/write_all.h"
#include "channel/line_reader.h"
#include "json/json.h"
#include "report/failure_report.h"

namespace halvoren {

std::string BuildHelloLine(std::string_view client_name, std::string_view token,
                           std::string_view engine_run) {
  JsonObject client;
  SetMember(client, "name", std::string(client_name));
  SetMember(client, "version", "1.0.0");
  SetMember(client, "kind", "external");
  JsonObject params;
  SetMember(params, "token", std::string(token));
  SetMember(params, "client", std::move(client));
  if (!engine_run.empty()) SetMember(params, "engineRun", std::string(engine_run));
  JsonObject request;
  SetMember(request, "jsonrpc", "2.0");
  SetMember(request, "id", "hv-hello");
  SetMember(request, "method", "halvoren/hello");
  SetMember(request, "params", std::move(params));
  return ToJsonLine(JsonValue(std::move(request)));
}

bool CheckHelloReply(std::string_view reply, std::string& failure_text) {
  const std::optional<JsonValue> value = ParseJson(reply);
  return CheckHelloReply(value ? &*value : nullptr, failure_text);
}

bool CheckHelloReply(const JsonValue* reply, std::string& failure_text) {
  const JsonObject* object = reply ? AsObject(*reply) : nullptr;
  if (object != nullptr && MemberOf(*object, "result") != nullptr) return true;
  const JsonObject* error = object ? ObjectMemberOf(*object, "error") : nullptr;
  const std::string* message = error ? StringMemberOf(*error, "message") : nullptr;
  failure_text = message ? *message : "no result";
  return false;
}

bool RunHello(int channel, std::string_view token, std::string_view engine_run, bool check_mode,
              std::string& pending, JsonValue& reply) {
  // The check never starts an engine run; the browser must not see one.
  const std::string hello = check_mode ? BuildHelloLine(kCheckClientName, token, {})
                                       : BuildHelloLine(kRelayClientName, token, engine_run);
  if (!WriteAll(channel, hello)) {
    ReportFailure(Failure::kHelloNotSent);
    return false;
  }
  std::string line;
  if (!ReadLine(channel, pending, line)) {
    ReportFailure(Failure::kHelloNoReply);
    return false;
  }
  std::optional<JsonValue> value = ParseJson(line);
  std::string failure_text;
  if (!CheckHelloReply(value ? &*value : nullptr, failure_text)) {
    ReportFailure(Failure::kHelloRefused, failure_text);
    return false;
  }
  reply = std::move(*value);
  return true;
}

}  // namespace halvoren
