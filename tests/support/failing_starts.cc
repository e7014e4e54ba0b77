#include "support/failing_starts.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_fd.h"
#include "support/fixtures.h"
#include "support/peers.h"

namespace halvoren::test_support {
namespace {

// A pid that no process has: above the kernel's largest.
constexpr int kDeadPid = 2147483600;

std::shared_ptr<void> Record(const TempDir& dir, std::string_view record) {
  WriteFile(dir.File("control.json"), record);
  return nullptr;
}

// A record of this process, a token, and a browser on the socket that plays `script`.
std::shared_ptr<void> BrowserThat(const TempDir& dir, std::function<void(int fd)> script) {
  WriteFile(dir.File("control.json"), RecordJson(dir.File("control.sock"), ::getpid()));
  WriteFile(dir.File("control.token"), "secret-token");
  return std::make_shared<ScriptedBrowser>(dir.File("control.sock"), std::move(script));
}

}  // namespace

const std::vector<FailingStart>& FailingStarts() {
  static const std::vector<FailingStart> starts = {
      {"no control.json", [](const TempDir&) { return nullptr; }, "BROWSER_NOT_RUNNING",
       "The Halvoren browser is not running (no control.json).",
       "The Halvoren browser is not running (no control.json).", 2, true},
      {"damaged record", [](const TempDir& dir) { return Record(dir, "{\"pid\":1}"); },
       "CONTROL_DAMAGED", "control.json is damaged. Restart the Halvoren browser.",
       "control.json is damaged. Restart the Halvoren browser.", 1},
      {"browser process gone",
       [](const TempDir& dir) {
         return Record(dir, RecordJson(dir.File("control.sock"), kDeadPid));
       },
       "BROWSER_NOT_RUNNING", "The Halvoren browser is not running.",
       "The Halvoren browser is not running.", 2, true},
      {"other protocol",
       [](const TempDir& dir) {
         return Record(dir, RecordJson(dir.File("control.sock"), ::getpid(), 2));
       },
       "PROTOCOL_MISMATCH",
       "Protocol mismatch between the browser and this shim. Update the Halvoren browser.",
       "Protocol mismatch between the browser and this shim. Update the Halvoren browser.", 1},
      {"unexpected channel",
       [](const TempDir& dir) {
         return Record(dir, RecordJson("/run/elsewhere.sock", ::getpid()));
       },
       "CHANNEL_FOREIGN", "control.json points to an unexpected channel.",
       "control.json points to an unexpected channel.", 1},
      {"no socket",
       [](const TempDir& dir) {
         return Record(dir, RecordJson(dir.File("control.sock"), ::getpid()));
       },
       "CHANNEL_UNREACHABLE", "The browser channel is missing. Restart the Halvoren browser.",
       "The browser channel is missing. Restart the Halvoren browser.", 2, true},
      {"no token",
       [](const TempDir& dir) {
         WriteFile(dir.File("control.json"), RecordJson(dir.File("control.sock"), ::getpid()));
         return std::make_shared<ScopedFd>(ListenUnix(dir.File("control.sock")));
       },
       "BROWSER_NOT_RUNNING", "control.token is missing. Restart the Halvoren browser.",
       "control.token is missing. Restart the Halvoren browser.", 2, true},
      {"connection refused",
       [](const TempDir& dir) {
         WriteFile(dir.File("control.json"), RecordJson(dir.File("control.sock"), ::getpid()));
         WriteFile(dir.File("control.token"), "t");
         // The socket file stays, with no one listening behind it.
         ::close(ListenUnix(dir.File("control.sock")));
         return nullptr;
       },
       "CHANNEL_UNREACHABLE", "Could not connect to the browser channel.",
       "Could not connect to the browser channel.", 2, true},
      // The browser's own words, passed on unchanged on standard error and escaped in answers.
      {"hello refused",
       [](const TempDir& dir) {
         return BrowserThat(
             dir, [](int fd) { AnswerHello(fd, R"({"error":{"message":"bad \"token\" <7>"}})"); });
       },
       "HELLO_FAILED", R"(hello failed: bad "token" <7>)",
       R"(hello failed: bad \"token\" \u003C7>)", 1},
      {"no hello reply",
       [](const TempDir& dir) {
         return BrowserThat(dir, [](int fd) {
           std::string hello;
           ReadLineFrom(fd, hello);
         });
       },
       "HELLO_FAILED", "The browser closed the connection during hello.",
       "The browser closed the connection during hello.", 1, true},
  };
  return starts;
}

std::string ErrorAnswer(std::string_view id, std::string_view code, std::string_view message) {
  return R"({"error":{"code":-31000,"data":{"code":")" + std::string(code) + R"("},"message":")" +
         std::string(message) + R"("},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})" + "\n";
}

}  // namespace halvoren::test_support
