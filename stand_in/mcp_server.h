// The stand-in's own MCP server: newline-delimited JSON-RPC 2.0 on an admitted connection.
#ifndef HALVOREN_STAND_IN_MCP_SERVER_H_
#define HALVOREN_STAND_IN_MCP_SERVER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::stand_in {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "halvoren-stand-in";
inline constexpr std::string_view kServerVersion = "1.0.0";
// Room for the largest generated text coming back in a client's own request, with escapes.
inline constexpr size_t kMcpLineMaxBytes = size_t{256} << 20;

// The reply line (with its line feed) to one line from the client, or nothing when the line
// wants none: a notification, a blank line, or a reply to a request we never sent.
std::optional<std::string> AnswerMcpLine(std::string_view line, int tool_count);

// Answers the client's lines, `pending` first, until it closes (the replies owed are still
// sent), sends an over-long line or stops taking our replies. Reading never waits for writing:
// replies queue up and go out as the connection takes them while requests keep being read, as a
// real browser's server does, so a client (or the shim, which holds back both directions while
// one of its writes waits) that pipelines requests faster than it reads replies is never stalled
// by us. The connection is made non-blocking for this.
void ServeMcp(int fd, std::string& pending, int tool_count);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_MCP_SERVER_H_
