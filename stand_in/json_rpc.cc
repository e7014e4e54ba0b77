#include "json_rpc.h"

#include <optional>
#include <utility>

namespace halvoren::stand_in {
namespace {

JsonObject Envelope(JsonValue id) {
  JsonObject reply;
  SetMember(reply, "jsonrpc", "2.0");
  SetMember(reply, "id", std::move(id));
  return reply;
}

std::string ErrorReply(JsonValue id, int32_t code, std::string message,
                       std::optional<JsonValue> data) {
  JsonObject error;
  SetMember(error, "code", code);
  SetMember(error, "message", std::move(message));
  if (data) SetMember(error, "data", std::move(*data));
  JsonObject reply = Envelope(std::move(id));
  SetMember(reply, "error", std::move(error));
  return ToJsonLine(JsonValue(std::move(reply)));
}

}  // namespace

std::string ResultLine(JsonValue id, JsonValue result) {
  JsonObject reply = Envelope(std::move(id));
  SetMember(reply, "result", std::move(result));
  return ToJsonLine(JsonValue(std::move(reply)));
}

std::string ErrorLine(JsonValue id, int32_t code, std::string message) {
  return ErrorReply(std::move(id), code, std::move(message), std::nullopt);
}

std::string ErrorLine(JsonValue id, int32_t code, std::string message, JsonValue data) {
  return ErrorReply(std::move(id), code, std::move(message), std::move(data));
}

std::string NotificationLine(std::string method, JsonObject params) {
  JsonObject notification;
  SetMember(notification, "jsonrpc", "2.0");
  SetMember(notification, "method", std::move(method));
  SetMember(notification, "params", std::move(params));
  return ToJsonLine(JsonValue(std::move(notification)));
}

}  // namespace halvoren::stand_in
