#include "channel/hello.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/redact_secret.h"
#include "base/write_all.h"
#include "channel/line_reader.h"
#include "json/json.h"
#include "report/failure_report.h"

namespace halvoren {

namespace {

// The members of the hello request in the text form's order (sorted by key), around its values.
constexpr std::string_view kHelloHead =
    R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":{"kind":"external","name":)";
constexpr std::string_view kVersionKey = R"(,"version":)";
constexpr std::string_view kEngineRunKey = R"(},"engineRun":)";
constexpr std::string_view kTokenKeyAfterEngineRun = R"(,"token":)";
constexpr std::string_view kTokenKeyAfterClient = R"(},"token":)";
constexpr std::string_view kHelloTail = "}}\n";

// Clears "result.browserVersion" of the token, in place: check mode's report and the doctor
// show it.
void RedactBrowserVersion(JsonValue& reply, std::string_view token) {
  JsonObject* object = AsObject(reply);
  JsonValue* result = object ? object->Find("result") : nullptr;
  JsonObject* result_object = result ? AsObject(*result) : nullptr;
  JsonValue* version = result_object ? result_object->Find("browserVersion") : nullptr;
  std::string* text = version ? std::get_if<std::string>(&version->storage) : nullptr;
  if (text == nullptr) return;
  std::string shown = RedactToken(*text, token);
  if (shown != *text) *text = std::move(shown);
}

}  // namespace

namespace {

// The token as the hello line spells it, within its quotation marks, which are the line's.
SecretBuffer SpellAsInLine(std::string_view token) {
  SecretBuffer spelled(JsonStringMaxBytes(token.size()));
  AppendJsonString(spelled, token);
  spelled.KeepOnly(spelled.view().substr(1, spelled.size() - 2));
  return spelled;
}

}  // namespace

std::string RedactToken(std::string_view text, std::string_view token) {
  const SecretBuffer spelled = SpellAsInLine(token);
  return RedactSecrets(text, {token, spelled.view()});
}

SecretShadow TokenShadow(std::string_view token) {
  const SecretBuffer spelled = SpellAsInLine(token);
  SecretShadow shadow;
  shadow.Add(token);
  shadow.Add(spelled.view());
  return shadow;
}

SecretBuffer BuildSecretHelloLine(std::string_view client_name, std::string_view token,
                                  std::string_view engine_run) {
  // Room for the fixed text and the worst escaping of each value, so nothing is ever dropped.
  SecretBuffer line(kHelloHead.size() + kVersionKey.size() + kEngineRunKey.size() +
                    kTokenKeyAfterEngineRun.size() + kHelloTail.size() +
                    JsonStringMaxBytes(client_name.size()) +
                    JsonStringMaxBytes(kWireClientVersion.size()) +
                    JsonStringMaxBytes(engine_run.size()) + JsonStringMaxBytes(token.size()));
  line += kHelloHead;
  AppendJsonString(line, client_name);
  line += kVersionKey;
  AppendJsonString(line, kWireClientVersion);
  if (engine_run.empty()) {
    line += kTokenKeyAfterClient;
  } else {
    line += kEngineRunKey;
    AppendJsonString(line, engine_run);
    line += kTokenKeyAfterEngineRun;
  }
  AppendJsonString(line, token);
  line += kHelloTail;
  return line;
}

bool CheckHelloReply(const JsonValue* reply, std::string& failure_text) {
  const JsonObject* object = reply ? AsObject(*reply) : nullptr;
  if (object != nullptr && MemberOf(*object, "result") != nullptr) return true;
  const JsonObject* error = object ? ObjectMemberOf(*object, "error") : nullptr;
  const std::string* message = error ? StringMemberOf(*error, "message") : nullptr;
  failure_text = message ? *message : "no result";
  return false;
}

bool RunHello(int channel, std::string_view token, std::string_view engine_run, bool check_mode,
              std::string& pending, JsonValue& reply) {
  // The check never starts an engine run; the browser must not see one.
  SecretBuffer hello = check_mode ? BuildSecretHelloLine(kCheckClientName, token, {})
                                  : BuildSecretHelloLine(kRelayClientName, token, engine_run);
  const bool sent = !hello.overflowed() && WriteAll(channel, hello.view());
  hello.Wipe();
  if (!sent) {
    ReportFailure(Failure::kHelloNotSent);
    return false;
  }
  std::string line;
  if (!ReadLine(channel, pending, line)) {
    ReportFailure(Failure::kHelloNoReply);
    return false;
  }
  std::optional<JsonValue> value = ParseJson(line);
  std::string failure_text;
  if (!CheckHelloReply(value ? &*value : nullptr, failure_text)) {
    // A browser that quotes what it was sent would have the token written wherever the failure
    // goes: standard error, the client's answers, the check report, the kept session's reasons.
    ReportFailure(Failure::kHelloRefused, RedactToken(failure_text, token));
    return false;
  }
  reply = std::move(*value);
  RedactBrowserVersion(reply, token);
  return true;
}

}  // namespace halvoren
