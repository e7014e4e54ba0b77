#ifndef HALVOREN_CHECK_SELF_CHECK_H_
#define HALVOREN_CHECK_SELF_CHECK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace halvoren {

inline constexpr int32_t kExpectedToolCount = 23;

// The ids of check mode's two requests.
inline constexpr std::string_view kInitializeId = "hv-check-init";
inline constexpr std::string_view kToolsListId = "hv-check-tools";

// Check mode's requests: initialize (protocol version 2025-06-18, no capabilities) and
// tools/list.
JsonObject InitializeRequest();
JsonObject ToolsListRequest();

// "result.browserVersion" of the admitting hello reply; empty when it is not a string.
std::string BrowserVersionOf(const JsonValue& hello_reply);

// The number of entries at "result.tools" of a parsed reply, or -1 when it is not an object or
// the path does not lead to an array.
int32_t ToolCountOf(const JsonValue& reply);

// Holds initialize and tools/list with the browser and prints the check report, with the
// browser's version from the admitting `hello_reply`. Returns the exit status: 0, or 1 after
// reporting the failure. Never reads standard input.
int RunSelfCheck(int channel, const JsonValue& hello_reply, std::string& pending);

}  // namespace halvoren

#endif  // HALVOREN_CHECK_SELF_CHECK_H_
