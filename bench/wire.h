#ifndef HALVOREN_BENCH_WIRE_H_
#define HALVOREN_BENCH_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What the driver and the browser side say to each other. After the optional hello, the client
// sends one line at a time:
//   ready      answered with the line "ready", so that a relay is known to be up
//   sink N     N payload bytes follow; answered with "ok" when they all matched, else "bad"
//   source N   the browser sends N payload bytes
//   echo N     the browser sends back the next N bytes it reads
//   close      the browser closes the connection
//   {...}      a small JSON-RPC request with a numeric id, answered with AnswerLine(id)
namespace halvoren::bench {

inline constexpr std::string_view kToken = "bench-token-7d2e91";
inline constexpr std::string_view kHelloReply =
    "{\"id\":\"hv-hello\",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
inline constexpr std::string_view kHelloRefusal =
    "{\"error\":{\"code\":-32001,\"message\":\"bad token\"},\"id\":\"hv-hello\","
    "\"jsonrpc\":\"2.0\"}\n";
// What either side hands to one write of bulk data, the size an MCP client's pipe holds.
inline constexpr size_t kChunkBytes = 65536;

// Returns the request line, line feed included, for the round trip numbered `id`.
std::string RequestLine(uint64_t id);

// Returns the answer line, line feed included, for a request whose id has the text `id`.
std::string AnswerLine(std::string_view id);

// Returns the text of the numeric id of a request line, or an empty view when there is none.
std::string_view RequestId(std::string_view line);

// Returns true when `line` is the shim's hello request.
bool IsHello(std::string_view line);

// Returns true when the hello request `line` carries `token`.
bool HelloCarriesToken(std::string_view line, std::string_view token);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_WIRE_H_
