// The hello from both sides, on any bytes: as the browser's reply line, and as the access token
// (which comes from a file the shim does not control). Whatever the browser's words, the failure
// report carries them exactly in one well-formed line; whatever the token, each hello request is
// one well-formed line, and the check-mode one differs from the relay-mode one only in the
// client name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret_buffer.h"
#include "channel/hello.h"
#include "fuzz_checks.h"
#include "json/json.h"
#include "report/failure_report.h"
#include "support/text_forms.h"

namespace halvoren::fuzz {
namespace {

constexpr std::string_view kRelayName = R"("name":"halvoren-browser-stdio")";
constexpr std::string_view kCheckName = R"("name":"halvoren-browser-check")";

using test_support::ReferenceHelloLine;

void CheckReply(std::string_view reply) {
  const std::optional<JsonValue> value = ParseJson(reply);
  std::string failure_text;
  if (CheckHelloReply(value ? &*value : nullptr, failure_text)) {
    FUZZ_REQUIRE(value && AsObject(*value) != nullptr);
    return;
  }
  const std::string message = "hello failed: " + failure_text;
  const std::string report = BuildCheckReport(false, "HELLO_FAILED", message, 0, {});
  RequireOneWellFormedLine(report);
  const std::optional<JsonValue> reread = ParseJson(report);
  const JsonObject* object = reread ? AsObject(*reread) : nullptr;
  const std::string* reported = object ? StringMemberOf(*object, "message") : nullptr;
  FUZZ_REQUIRE(reported != nullptr && *reported == message);
}

void CheckToken(std::string_view token) {
  const SecretBuffer relay = BuildSecretHelloLine(kRelayClientName, token, {});
  FUZZ_REQUIRE(!relay.overflowed());
  RequireOneWellFormedLine(relay.view());
  FUZZ_REQUIRE(relay.view() == ReferenceHelloLine(kRelayClientName, token, {}));
  const SecretBuffer with_engine_run = BuildSecretHelloLine(kRelayClientName, token, token);
  FUZZ_REQUIRE(!with_engine_run.overflowed());
  RequireOneWellFormedLine(with_engine_run.view());
  FUZZ_REQUIRE(with_engine_run.view() == ReferenceHelloLine(kRelayClientName, token, token));
  // An escaped token holds no quotation mark without a backslash before it, so the first
  // client name in the line is the real one.
  std::string expected_check(relay.view());
  const size_t name = expected_check.find(kRelayName);
  FUZZ_REQUIRE(name != std::string::npos);
  expected_check.replace(name, kRelayName.size(), kCheckName);
  FUZZ_REQUIRE(BuildSecretHelloLine(kCheckClientName, token, {}).view() == expected_check);
  if (IsWellFormedUtf8(token)) {
    const std::optional<JsonValue> request = ParseJson(relay.view());
    const JsonObject* object = request ? AsObject(*request) : nullptr;
    const std::string* sent = object ? StringAtPath(*object, "params.token") : nullptr;
    FUZZ_REQUIRE(sent != nullptr && *sent == token);
  }
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  halvoren::fuzz::CheckReply(bytes);
  halvoren::fuzz::CheckToken(bytes);
  return 0;
}
