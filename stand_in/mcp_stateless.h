// The stateless era of MCP (revision 2026-07-28): no initialize; each request names its protocol
// version and the client's capabilities in params._meta, and server/discover says what the
// server speaks.
#ifndef HALVOREN_STAND_IN_MCP_STATELESS_H_
#define HALVOREN_STAND_IN_MCP_STATELESS_H_

#include <string>
#include <string_view>

#include "json/json.h"
#include "mcp_server.h"

namespace halvoren::stand_in {

inline constexpr std::string_view kStatelessProtocolVersion = "2026-07-28";
inline constexpr std::string_view kProtocolVersionMetaKey =
    "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesMetaKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kSubscriptionIdMetaKey = "io.modelcontextprotocol/subscriptionId";

// Whether a request belongs to the stateless era: server/discover and subscriptions/listen
// always do, and so does any other request but initialize whose params._meta names a protocol
// version. Everything else is served as in a session (mcp_server.h).
bool IsStatelessRequest(std::string_view method, const JsonObject* params);

// The line for a stateless request, with its line feed: an error when params._meta lacks the
// version or the capabilities (-32602) or names another version (-32022); else the result,
// which says "resultType":"complete" and names the server in its _meta. For
// subscriptions/listen it is the acknowledgement instead, and the request stays open, in
// `subscriptions` when it asked for the tool list.
std::string AnswerStatelessRequest(std::string_view method, const JsonValue& id,
                                   const JsonObject* params, const McpOffer& offer,
                                   ToolSubscriptions& subscriptions);

// notifications/tools/list_changed on the listen stream of the request `subscription_id`.
std::string ToolsChangedLine(const JsonValue& subscription_id);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_MCP_STATELESS_H_
