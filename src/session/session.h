// A client's MCP session kept across restarts of the browser (--halvoren-reconnect): the relay
// still passes every byte unchanged, but follows the JSON-RPC lines as they stream past, so that
// when the browser goes away every waiting request is answered at once, new ones are answered
// while it is away, and once it is back the session goes on where the client left it.
#ifndef HALVOREN_SESSION_SESSION_H_
#define HALVOREN_SESSION_SESSION_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/scoped_fd.h"

namespace halvoren {

// A channel the browser has admitted us on, with the bytes it sent past the hello reply.
struct Connection {
  ScopedFd channel;
  std::string pending;
};

// Runs the whole start-up once more. Returns nothing after recording (not writing) its failure,
// which LastReport() then gives.
using Connect = std::function<std::optional<Connection>()>;

// How long a client that starts before the browser is held before its requests are answered
// with the failure: below the shortest start-up time-out of the clients that wait that long.
inline constexpr int kLateBrowserWaitMs = 8000;
// Tries at the start-up, doubling from the first to the last: the browser is found within about
// a second of its files and socket being in place, and a long absence costs a try a second.
inline constexpr int kFirstRetryMs = 100;
inline constexpr int kMaxRetryMs = 1000;
// Lines of the session's opening that are kept to be sent again; a longer one is not kept.
inline constexpr size_t kMaxKeptLineBytes = 65536;
// Unanswered requests followed at once; more are passed on but not answered for the browser.
inline constexpr size_t kMaxTrackedRequests = 4096;
// The id of the shim's own initialize on a new channel: a string no client request waits under
// once the browser has gone, since every waiting one has been answered then.
inline constexpr std::string_view kReplayId = "hv-reconnect-initialize";

inline constexpr std::string_view kLostLine =
    "The Halvoren browser closed the channel; reconnecting when it is back.";
inline constexpr std::string_view kBackLine = "The Halvoren browser is back; the session goes on.";
inline constexpr std::string_view kVersionChangedLine =
    "The Halvoren browser came back speaking another MCP protocol version; the session cannot go "
    "on.";
inline constexpr std::string_view kInFlightCode = "CHANNEL_UNREACHABLE";
inline constexpr std::string_view kInFlightMessage =
    "The Halvoren browser closed the channel before answering. The shim reconnects when the "
    "browser is back.";
inline constexpr std::string_view kAwaySuffix = " The shim reconnects when the browser is back.";

// Relays between standard input/output and the browser for as long as the client is there,
// reconnecting whenever the browser goes away. `first` is the start-up's own channel, or nothing
// when the start-up met a failure of the browser's absence (exit status 2), recorded but not yet
// written: the client's requests are then held for kLateBrowserWaitMs while the browser is
// awaited. Returns 0 when the client's side ends, 1 when standard output cannot be written or
// the browser comes back speaking another protocol version.
int KeepSession(std::optional<Connection> first, const Connect& connect);

}  // namespace halvoren

#endif  // HALVOREN_SESSION_SESSION_H_
