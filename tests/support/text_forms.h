// The hello line and the checks of the browser's replies in the text forms that the unit tests
// and the fuzz targets compare: built from the shim's own functions or from the JSON writer,
// never part of the shim. Header-only, so that the fuzz build, which has no test library, takes
// it too.
#ifndef HALVOREN_TESTS_SUPPORT_TEXT_FORMS_H_
#define HALVOREN_TESTS_SUPPORT_TEXT_FORMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "channel/hello.h"
#include "check/self_check.h"
#include "json/json.h"

namespace halvoren::test_support {

// The hello request as the JSON writer renders it from a JSON object: what the line that
// BuildSecretHelloLine writes piece by piece must equal byte for byte.
inline std::string ReferenceHelloLine(std::string_view client_name, std::string_view token,
                                      std::string_view engine_run) {
  JsonObject client;
  SetMember(client, "name", std::string(client_name));
  SetMember(client, "version", std::string(kWireClientVersion));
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

// What the hello makes of a reply line: parsed once, then judged by CheckHelloReply.
inline bool CheckHelloReplyLine(std::string_view line, std::string& failure_text) {
  const std::optional<JsonValue> reply = ParseJson(line);
  return CheckHelloReply(reply ? &*reply : nullptr, failure_text);
}

// The tool count the check takes from a tools/list reply line; -1 for a line that is not JSON.
inline int32_t CountToolsInLine(std::string_view line) {
  const std::optional<JsonValue> reply = ParseJson(line);
  return reply ? ToolCountOf(*reply) : -1;
}

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_TEXT_FORMS_H_
