#ifndef HALVOREN_CHANNEL_HELLO_H_
#define HALVOREN_CHANNEL_HELLO_H_

#include <string>
#include <string_view>

namespace halvoren {

// The relay-mode hello request line; "engineRun" only when `engine_run` is not empty.
std::string BuildHelloLine(std::string_view token, std::string_view engine_run);

// The check-mode hello: the relay-mode line without "engineRun", re-read and renamed, so the
// two can never drift apart.
std::string BuildCheckHelloLine(std::string_view token);

// Whether the reply admits the shim (an object with a "result" member of any kind). When it
// does not, `failure_text` receives the browser's error message, or "no result".
bool CheckHelloReply(std::string_view reply, std::string& failure_text);

// Sends the hello and reads its reply. On success `reply` holds the reply line and `pending`
// every byte that followed it. Returns false after reporting the failure.
bool RunHello(int channel, std::string_view token, std::string_view engine_run, bool check_mode,
              std::string& pending, std::string& reply);

}  // namespace halvoren

#endif  // HALVOREN_CHANNEL_HELLO_H_
