#include "json_rpc.h"

#include <utility>

namespace halvoren::stand_in {
namespace {

JsonObject Envelope(JsonValue id) {
  JsonObject reply;
  SetMember(reply, "jsonrpc", "2.0");
  SetMember(reply, "id", std::move(id));
  return reply;
}

}  // namespace

std::string ResultLine(JsonValue id, JsonValue result) {
  JsonObject reply = Envelope(std::move(id));
  SetMember(reply, "result", std::move(result));
  return ToJsonLine(JsonValue(std::move(reply)));
}

std::string ErrorLine(JsonValue id, int32_t code, std::string message) {
  JsonObject error;
  SetMember(error, "code", code);
  SetMember(error, "message", std::move(message));
  JsonObject reply = Envelope(std::move(id));
  SetMember(reply, "error", std::move(error));
  return ToJsonLine(JsonValue(std::move(reply)));
}

}  // namespace halvoren::stand_in
