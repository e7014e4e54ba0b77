// JSON-RPC 2.0 reply and notification lines, as the stand-in writes them on the channel.
#ifndef HALVOREN_STAND_IN_JSON_RPC_H_
#define HALVOREN_STAND_IN_JSON_RPC_H_

#include <cstdint>
#include <string>

#include "json/json.h"

namespace halvoren::stand_in {

inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kInvalidRequest = -32600;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
// MCP's own code for a request whose protocol version the server does not speak.
inline constexpr int32_t kUnsupportedProtocolVersion = -32022;
// In the range JSON-RPC leaves to servers.
inline constexpr int32_t kBadToken = -32001;

// {"id":id,"jsonrpc":"2.0","result":result} and a line feed.
std::string ResultLine(JsonValue id, JsonValue result);

// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"} and a line feed.
std::string ErrorLine(JsonValue id, int32_t code, std::string message);

// The same with "data" in the error object.
std::string ErrorLine(JsonValue id, int32_t code, std::string message, JsonValue data);

// {"jsonrpc":"2.0","method":method,"params":params} and a line feed.
std::string NotificationLine(std::string method, JsonObject params);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_JSON_RPC_H_
