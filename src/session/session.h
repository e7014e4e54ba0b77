// A client's MCP session kept across restarts of the browser (--halvoren-reconnect): the relay
// still passes every byte unchanged, but follows the JSON-RPC lines as they stream past, so that
// when the browser goes away every waiting request is answered at once, new ones are answered
// while it is away, and once it is back the session goes on where the client left it
// (session_machine.h tells how).
#ifndef HALVOREN_SESSION_SESSION_H_
#define HALVOREN_SESSION_SESSION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/scoped_fd.h"
#include "base/secret_shadow.h"
#include "session/session_machine.h"
#include "trace/trace_writer.h"

namespace halvoren {

// A channel the browser has admitted us on, with the bytes it sent past the hello reply and what
// hides the token it was opened with (wiped by then) in the browser's later words.
struct Connection {
  ScopedFd channel;
  std::string pending;
  SecretShadow token_shadow;
};

// Runs the whole start-up once more. Returns nothing after recording (not writing) its failure,
// which LastReport() then gives.
using Connect = std::function<std::optional<Connection>()>;

// Relays between standard input/output and the browser for as long as the client is there,
// reconnecting whenever the browser goes away. `first` is the start-up's own channel, or nothing
// when the start-up met a failure that may pass by itself (MayPassByItself: a browser starting
// or going), recorded but not yet written: the client's requests are then held for
// kLateBrowserWaitMs from `started_us` (when the first start-up began, on MonotonicMicros'
// clock) while the browser is awaited. Returns 0 when the client's side ends, 1 when standard
// output cannot be written or the browser comes back speaking another protocol version, and the
// failure's status when the client leaves while the late browser is awaited. The session's
// logic is SessionMachine's; this is its driver: the descriptors, poll, the reads and writes,
// and the clock, in one loop. With a trace, it is given the client's and the browser's bytes as
// read, the bytes written to the client, each new channel (and its token's shadow) and the
// browser's going and coming back; it ends with the run. What a browser says that the shim
// shows (a refusal of the replay) is cleared of its channel's token.
int KeepSession(std::optional<Connection> first, const Connect& connect, int64_t started_us,
                TraceWriter* trace = nullptr);

}  // namespace halvoren

#endif  // HALVOREN_SESSION_SESSION_H_
