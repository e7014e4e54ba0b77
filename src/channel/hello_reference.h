// The hello request as the JSON writer renders it, from a JSON object: what the line that
// BuildSecretHelloLine writes piece by piece must equal byte for byte. For the tests and the
// fuzz target that compare the two; the shim itself never builds the line this way.
#ifndef HALVOREN_CHANNEL_HELLO_REFERENCE_H_
#define HALVOREN_CHANNEL_HELLO_REFERENCE_H_

#include <string>
#include <string_view>
#include <utility>

#include "channel/hello.h"
#include "json/json.h"

namespace halvoren {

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

}  // namespace halvoren

#endif  // HALVOREN_CHANNEL_HELLO_REFERENCE_H_
