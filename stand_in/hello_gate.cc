#include "hello_gate.h"

#include <optional>
#include <string>
#include <utility>

#include "access_token.h"
#include "base/write_all.h"
#include "json/json.h"
#include "json_rpc.h"
#include "line_input.h"

namespace halvoren::stand_in {

HelloVerdict JudgeHello(std::string_view line, std::string_view token) {
  const std::optional<JsonValue> hello = ParseJson(line);
  if (!hello) return {false, ErrorLine(nullptr, kParseError, "hello is not JSON")};
  const JsonObject* request = AsObject(*hello);
  const std::string* method = request ? StringMemberOf(*request, "method") : nullptr;
  if (!method || *method != kHelloMethod) {
    return {false, ErrorLine(kHelloId, kInvalidRequest, "expected halvoren/hello")};
  }
  const std::string* presented = StringAtPath(*request, "params.token");
  if (!presented || !TokensMatch(*presented, token)) {
    return {false, ErrorLine(kHelloId, kBadToken, std::string(kBadTokenMessage))};
  }
  JsonObject result;
  SetMember(result, "browserVersion", std::string(kBrowserVersion));
  return {true, ResultLine(kHelloId, std::move(result))};
}

bool AdmitClient(int fd, std::string_view token, std::string& pending) {
  std::string line;
  const Deadline deadline = std::chrono::steady_clock::now() + kHelloTimeout;
  if (ReadLineWithin(fd, pending, line, deadline, kHelloMaxBytes) != LineStatus::kLine)
    return false;
  const HelloVerdict verdict = JudgeHello(line, token);
  return WriteAll(fd, verdict.reply) && verdict.admitted;
}

}  // namespace halvoren::stand_in
