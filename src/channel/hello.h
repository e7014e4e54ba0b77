#ifndef HALVOREN_CHANNEL_HELLO_H_
#define HALVOREN_CHANNEL_HELLO_H_

#include <string>
#include <string_view>

#include "base/secret_buffer.h"
#include "base/secret_shadow.h"
#include "json/json.h"

namespace halvoren {

// How the shim introduces itself to the browser in each mode.
inline constexpr std::string_view kRelayClientName = "halvoren-browser-stdio";
inline constexpr std::string_view kCheckClientName = "halvoren-browser-check";
// The client "version" of the hello and of check mode's initialize: part of what the browser
// reads, fixed by the wire format. The release number is another (app/version.h).
inline constexpr std::string_view kWireClientVersion = "1.0.0";

// The hello request line for the client `client_name`, in the canonical text form; "engineRun"
// only when `engine_run` is not empty. Both modes' lines come from here, so they differ only
// where they must. The line is written straight into a buffer that wipes itself, with no other
// copy of the token made on the way.
SecretBuffer BuildSecretHelloLine(std::string_view client_name, std::string_view token,
                                  std::string_view engine_run);

// `text`, from the browser, cleared of the token (RedactSecrets) as the file holds it and as the
// hello line spells it: a browser that quotes the line it was sent quotes the token's escapes,
// and the U+FFFD that stands for each byte of it that begins no character.
std::string RedactToken(std::string_view text, std::string_view token);

// What hides the token as RedactToken does, for the rest of the run: made before the token is
// wiped, holding none of its bytes.
SecretShadow TokenShadow(std::string_view token);

// Whether the parsed reply admits the shim (an object with a "result" member of any kind); null
// for a reply that is not JSON. When it does not, `failure_text` receives the browser's error
// message, or "no result".
bool CheckHelloReply(const JsonValue* reply, std::string& failure_text);

// Sends the hello with `token` and reads its reply. The token stays its owner's: it is neither
// copied nor wiped here, and the hello line that carries it is wiped as soon as it is written, or
// has failed to go out. Whatever the browser says back is cleared of the token (RedactToken)
// before anything keeps it: the refusal reported, and the admitting reply's browser version,
// the one part of it any output shows. On success `reply` holds the reply, parsed once here for
// every later use, and `pending` every byte that followed it. Returns false after reporting the
// failure.
bool RunHello(int channel, std::string_view token, std::string_view engine_run, bool check_mode,
              std::string& pending, JsonValue& reply);

}  // namespace halvoren

#endif  // HALVOREN_CHANNEL_HELLO_H_
