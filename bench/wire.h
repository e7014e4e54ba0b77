#ifndef HALVOREN_BENCH_WIRE_H_
#define HALVOREN_BENCH_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the driver and the browser side say to each other. After the optional hello, the client
// sends one line at a time:
//   ready      answered with the line "ready", so that a relay is known to be up
//   sink N     N payload bytes follow; answered with "ok" when they all matched, else "bad"
//   source N   the browser sends N payload bytes
//   echo N     the browser sends back the next N bytes it reads
//   close      the browser closes the connection
//   {...}      a small JSON-RPC request with a numeric id, answered with AnswerLine(id), or a
//              tool call of CallLine(id, size), answered with CallAnswerHead(id) and
//              CallAnswerBody(size): MCP-shaped traffic for a relay that reads the messages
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

// What a tool call's request line, line feed included, comes to: about what an MCP client
// sends for a call with a few arguments.
inline constexpr size_t kCallRequestBytes = 1024;

// Returns the line of a tool call numbered `id` whose answer carries `answer_text_bytes` bytes of
// text, padded to kCallRequestBytes.
std::string CallLine(uint64_t id, uint64_t answer_text_bytes);

// Returns how many bytes of text the tool call `line` asks for, or nothing for another line.
std::optional<uint64_t> CallAnswerTextBytes(std::string_view line);

// The answer to a tool call is CallAnswerHead(id) followed by CallAnswerBody(text bytes): a
// JSON-RPC result whose one text item holds letters only, so that it needs no escapes, ending
// with a line feed.
std::string CallAnswerHead(std::string_view id);
std::string CallAnswerBody(uint64_t text_bytes);

// Returns the text of the numeric id of a request line, or an empty view when there is none.
std::string_view RequestId(std::string_view line);

// Returns true when `line` is the shim's hello request.
bool IsHello(std::string_view line);

// Returns true when the hello request `line` carries `token`.
bool HelloCarriesToken(std::string_view line, std::string_view token);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_WIRE_H_
