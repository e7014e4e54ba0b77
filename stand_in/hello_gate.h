// The first exchange on every connection: the client proves it read control.token.
#ifndef HALVOREN_STAND_IN_HELLO_GATE_H_
#define HALVOREN_STAND_IN_HELLO_GATE_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace halvoren::stand_in {

inline constexpr std::string_view kHelloMethod = "halvoren/hello";
inline constexpr char kHelloId[] = "hv-hello";
inline constexpr std::string_view kBrowserVersion = "halvoren-stand-in/1.0.0";
inline constexpr std::string_view kBadTokenMessage = "bad token";
// A silent client gives up its connection after this long; it never holds up another.
inline constexpr std::chrono::seconds kHelloTimeout{15};
// Far above any real hello (the token file itself is at most 4096 bytes).
inline constexpr size_t kHelloMaxBytes = 1 << 20;

struct HelloVerdict {
  bool admitted = false;
  // One JSON-RPC line with its line feed.
  std::string reply;
};

// Judges one hello line: a JSON object calling kHelloMethod with the string "params.token"
// equal to `token`.
HelloVerdict JudgeHello(std::string_view line, std::string_view token);

// Reads the hello within kHelloTimeout and answers it. Returns true when the client is
// admitted, with the bytes it sent after the hello line left in `pending`; false when the
// connection is to be closed.
bool AdmitClient(int fd, std::string_view token, std::string& pending);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_HELLO_GATE_H_
