#include "mcp_stateless.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "json_rpc.h"
#include "mcp_tools.h"

namespace halvoren::stand_in {
namespace {

constexpr std::string_view kDiscoverMethod = "server/discover";
constexpr std::string_view kListenMethod = "subscriptions/listen";

const JsonObject* MetaOf(const JsonObject* params) {
  return params ? ObjectMemberOf(*params, "_meta") : nullptr;
}

// The error line when the request's _meta cannot be served; nothing when it can.
std::optional<std::string> EnvelopeError(const JsonValue& id, const JsonObject* params) {
  const JsonObject* meta = MetaOf(params);
  const JsonValue* version = meta ? MemberOf(*meta, kProtocolVersionMetaKey) : nullptr;
  const JsonValue* capabilities = meta ? MemberOf(*meta, kClientCapabilitiesMetaKey) : nullptr;
  if (!version || !capabilities) {
    return ErrorLine(id, kInvalidParams,
                     "params._meta needs " + std::string(kProtocolVersionMetaKey) + " and " +
                         std::string(kClientCapabilitiesMetaKey));
  }
  const std::string* version_text = std::get_if<std::string>(&version->storage);
  if (!version_text) {
    return ErrorLine(id, kInvalidParams,
                     std::string(kProtocolVersionMetaKey) + " must be a string");
  }
  if (!AsObject(*capabilities)) {
    return ErrorLine(id, kInvalidParams,
                     std::string(kClientCapabilitiesMetaKey) + " must be an object");
  }
  if (*version_text != kStatelessProtocolVersion) {
    JsonObject data;
    SetMember(data, "requested", *version_text);
    SetMember(data, "supported", JsonArray{JsonValue(std::string(kStatelessProtocolVersion))});
    return ErrorLine(id, kUnsupportedProtocolVersion,
                     "Unsupported protocol version: " + *version_text, std::move(data));
  }
  return std::nullopt;
}

// Every result of this era says it is complete and names the server that made it.
std::string CompleteLine(const JsonValue& id, JsonObject result) {
  JsonObject meta;
  SetMember(meta, std::string(kServerInfoMetaKey), ServerInfo());
  SetMember(result, "_meta", std::move(meta));
  SetMember(result, "resultType", "complete");
  return ResultLine(id, std::move(result));
}

// The caching hints of a list or discovery result. Fresh for no time at all: a browser
// restarted behind the same relay may offer other tools, and a client must list them anew
// rather than keep the old list. Public: nothing in it depends on who asks.
void SetCachingHints(JsonObject& result) {
  SetMember(result, "ttlMs", 0);
  SetMember(result, "cacheScope", "public");
}

std::string AnswerDiscover(const JsonValue& id) {
  JsonObject result;
  SetMember(result, "supportedVersions",
            JsonArray{JsonValue(std::string(kStatelessProtocolVersion))});
  SetMember(result, "capabilities", ServerCapabilities());
  SetCachingHints(result);
  return CompleteLine(id, std::move(result));
}

// Only the tool list is honoured, as it is the one list the capabilities say may change; the
// stream then carries a notice at each change (tool_change.h) until it is cancelled or the
// connection ends.
std::string AnswerListen(const JsonValue& id, const JsonObject& params,
                         ToolSubscriptions& subscriptions) {
  const JsonObject* filter = ObjectMemberOf(params, "notifications");
  if (!filter) return ErrorLine(id, kInvalidParams, "params.notifications must be an object");
  JsonObject honoured;
  const JsonValue* tools = MemberOf(*filter, "toolsListChanged");
  if (tools && *tools == JsonValue(true)) {
    SetMember(honoured, "toolsListChanged", true);
    if (std::find(subscriptions.begin(), subscriptions.end(), id) == subscriptions.end()) {
      subscriptions.push_back(id);
    }
  }
  JsonObject meta;
  SetMember(meta, std::string(kSubscriptionIdMetaKey), id);
  JsonObject acknowledgement;
  SetMember(acknowledgement, "_meta", std::move(meta));
  SetMember(acknowledgement, "notifications", std::move(honoured));
  return NotificationLine("notifications/subscriptions/acknowledged", std::move(acknowledgement));
}

}  // namespace

bool IsStatelessRequest(std::string_view method, const JsonObject* params) {
  if (method == kDiscoverMethod || method == kListenMethod) return true;
  const JsonObject* meta = MetaOf(params);
  return method != "initialize" && meta && MemberOf(*meta, kProtocolVersionMetaKey);
}

std::string AnswerStatelessRequest(std::string_view method, const JsonValue& id,
                                   const JsonObject* params, const McpOffer& offer,
                                   ToolSubscriptions& subscriptions) {
  if (std::optional<std::string> error = EnvelopeError(id, params)) return std::move(*error);
  if (method == kDiscoverMethod) return AnswerDiscover(id);
  // The envelope check has made sure that there are params.
  if (method == kListenMethod) return AnswerListen(id, *params, subscriptions);
  if (method == "tools/list") {
    JsonObject result;
    SetMember(result, "tools", ListTools(offer.tool_count));
    SetCachingHints(result);
    return CompleteLine(id, std::move(result));
  }
  if (method == "tools/call") {
    std::string error;
    std::optional<JsonObject> result = CallTool(params, offer.tool_count, error);
    if (!result) return ErrorLine(id, kInvalidParams, std::move(error));
    return CompleteLine(id, std::move(*result));
  }
  // ping is among them: it went with the sessions.
  return ErrorLine(id, kMethodNotFound, "Method not found: " + std::string(method));
}

std::string ToolsChangedLine(const JsonValue& subscription_id) {
  JsonObject meta;
  SetMember(meta, std::string(kSubscriptionIdMetaKey), subscription_id);
  JsonObject params;
  SetMember(params, "_meta", std::move(meta));
  return NotificationLine("notifications/tools/list_changed", std::move(params));
}

}  // namespace halvoren::stand_in
