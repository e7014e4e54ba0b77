// The tools the stand-in offers over MCP: a few that do something a test or a benchmark can
// measure, and enough fixed-answer ones to make up the browser's usual count.
#ifndef HALVOREN_STAND_IN_MCP_TOOLS_H_
#define HALVOREN_STAND_IN_MCP_TOOLS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace halvoren::stand_in {

// Largest text generate_text makes, and longest wait of sleep.
inline constexpr int32_t kMaxGeneratedBytes = 64 << 20;
inline constexpr int32_t kMaxSleepMs = 600'000;

// The "tools" array of a tools/list result: the first `tool_count` tools, each with "name",
// "description" and "inputSchema".
JsonArray ListTools(int tool_count);

// Runs the tool that the "params" of a tools/call request name (null: the request had none)
// with their "arguments" (absent: none), and returns its MCP result
// ({"content":[{"type":"text","text":...}]}). Returns nothing, with `error` set, when the params
// name no tool among the first `tool_count`, or the arguments do not fit its schema.
std::optional<JsonObject> CallTool(const JsonObject* params, int tool_count, std::string& error);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_MCP_TOOLS_H_
