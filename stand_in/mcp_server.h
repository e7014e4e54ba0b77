// The stand-in's own MCP server: newline-delimited JSON-RPC 2.0 on an admitted connection, in
// both eras of MCP: sessions opened with initialize, and requests that carry their protocol
// version in params._meta (mcp_stateless.h), side by side on one connection.
#ifndef HALVOREN_STAND_IN_MCP_SERVER_H_
#define HALVOREN_STAND_IN_MCP_SERVER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace halvoren::stand_in {

// What initialize answers with unless told otherwise.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "halvoren-stand-in";
inline constexpr std::string_view kServerVersion = "1.0.0";

// What the server offers, set once from the switches and read by every connection.
struct McpOffer {
  int tool_count = 0;
  // The "protocolVersion" of every initialize answer, whatever the client asked for: a browser
  // of another release answers with its own.
  std::string initialize_protocol_version = std::string(kMcpProtocolVersion);
  // The tool count that SIGUSR1 switches to and back from; none: the list never changes.
  std::optional<int> tool_count_on_signal;
  // Whether requests of the stateless era are served as such; without it they are served as in
  // a session, as by a browser that predates that era (server/discover: method not found).
  bool stateless = true;
};

// The ids of the subscriptions/listen requests a connection holds open that asked to hear of
// changes of the tool list.
using ToolSubscriptions = std::vector<JsonValue>;

// Room for the largest generated text coming back in a client's own request, with escapes.
inline constexpr size_t kMcpLineMaxBytes = size_t{256} << 20;

// {"name":kServerName,"version":kServerVersion}, as both eras name the server.
JsonObject ServerInfo();

// The capabilities both eras announce: tools, whose list may change: on SIGUSR1 with
// --tools-on-signal, and across a restart, where a client that was told the list can change
// acts on the notice that a relay sends it then.
JsonObject ServerCapabilities();

// The line (with its line feed) that one line from the client calls for: the reply, or for a
// subscriptions/listen request its acknowledgement. Nothing when the line wants none: a
// notification, a blank line, or a reply to a request we never sent. A listen stream opened for
// the tool list joins `subscriptions`; its notifications/cancelled takes it out.
std::optional<std::string> AnswerMcpLine(std::string_view line, const McpOffer& offer,
                                         ToolSubscriptions& subscriptions);

// Answers the client's lines, `pending` first, until it closes (the replies owed are still
// sent), sends an over-long line or stops taking our replies. Reading never waits for writing:
// replies queue up and go out as the connection takes them while requests keep being read, as a
// real browser's server does, so a client (or the shim, which holds back both directions while
// one of its writes waits) that pipelines requests faster than it reads replies is never stalled
// by us. The connection is made non-blocking for this. When the tool list changes (SIGUSR1,
// tool_change.h), each listen stream open for it is told notifications/tools/list_changed.
void ServeMcp(int fd, std::string& pending, const McpOffer& offer);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_MCP_SERVER_H_
