// Accepts clients on the channel, each served on a thread of its own.
#ifndef HALVOREN_STAND_IN_CONNECTION_SERVER_H_
#define HALVOREN_STAND_IN_CONNECTION_SERVER_H_

#include <string>

#include "mcp_server.h"

namespace halvoren::stand_in {

// Shared read-only by every connection thread for the life of the process.
struct ServeConfig {
  std::string token;
  McpOffer mcp;
  // Empty: answer MCP ourselves.
  std::string serve_command;
};

// Accepts and serves connections on `listener` until `shutdown_signals` becomes readable, and
// passes each signal on `tool_change_signal` (-1: none) to the connections (tool_change.h).
// Connection threads are detached and still running when this returns.
void ServeUntilShutdown(int listener, int shutdown_signals, int tool_change_signal,
                        const ServeConfig& config);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_CONNECTION_SERVER_H_
