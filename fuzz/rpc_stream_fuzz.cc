// A client's stream as the failure answers and the session read it, on any bytes: the same
// answers however the stream is cut into reads, every answer one JSON line, every line the
// strict reader takes for a request answered under its own id, and the scanner and the strict
// reader of one mind on every line: whether it is JSON, what its object says at the top, and
// what the members below the top that the scanner follows hold.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_checks.h"
#include "json/json.h"
#include "rpc/error_answers.h"
#include "rpc/message_scanner.h"

namespace halvoren::fuzz {
namespace {

std::string AnswersInReadsOf(std::string_view stream, size_t piece) {
  RequestAnswerer answerer("CODE", "message");
  std::string answers;
  for (size_t start = 0; start < stream.size(); start += piece) {
    answerer.Take(stream.substr(start, piece), answers);
  }
  return answers;
}

// The id a request line must be answered under, when the strict reader takes it for a request.
std::optional<std::string> ExpectedId(std::string_view line) {
  const std::optional<JsonValue> value = ParseJson(line);
  const JsonObject* object = value ? AsObject(*value) : nullptr;
  if (object == nullptr || StringMemberOf(*object, "method") == nullptr) return std::nullopt;
  const JsonValue* id = MemberOf(*object, "id");
  if (id == nullptr || !(std::holds_alternative<std::string>(id->storage) ||
                         std::holds_alternative<int32_t>(id->storage))) {
    return std::nullopt;
  }
  return WriteJson(*id);
}

// The value at `path` of the reader's object, every key but the last naming an object.
const JsonValue* ValueAt(const JsonObject& object, std::initializer_list<std::string_view> path) {
  const JsonObject* at = &object;
  const JsonValue* value = nullptr;
  for (const std::string_view key : path) {
    if (at == nullptr) return nullptr;
    value = MemberOf(*at, key);
    if (value == nullptr) return nullptr;
    at = AsObject(*value);
  }
  return value;
}

bool IsNumber(const JsonValue& value) {
  return std::holds_alternative<int32_t>(value.storage) ||
         std::holds_alternative<double>(value.storage);
}

// A decoded text: the reader's string when it is one and not too long, else nothing.
void CheckDecoded(const std::string& kept, const JsonValue* value, size_t bound) {
  const std::string* text = value ? std::get_if<std::string>(&value->storage) : nullptr;
  FUZZ_REQUIRE(kept == (text != nullptr && text->size() <= bound ? *text : std::string()));
}

// A raw text, as of an id: the value the reader gives when it reads it, and a spelling in the
// line. Nothing when the value is of another kind; it may be nothing when the line is longer
// than the bound, which is all that can be told of the spelling's length from the reader.
void CheckRaw(std::string_view line, const std::string& kept, const JsonValue* value,
              bool strings_too) {
  const bool of_kind =
      value != nullptr &&
      (IsNumber(*value) || (strings_too && std::holds_alternative<std::string>(value->storage)));
  if (!of_kind) {
    FUZZ_REQUIRE(kept.empty());
    return;
  }
  if (kept.empty()) {
    FUZZ_REQUIRE(line.size() > kMaxSpelledIdBytes);
    return;
  }
  FUZZ_REQUIRE(kept.size() <= kMaxSpelledIdBytes);
  FUZZ_REQUIRE(line.find(kept) != std::string_view::npos);
  const std::optional<JsonValue> read = ParseJson(kept);
  FUZZ_REQUIRE(read.has_value() && *read == *value);
}

// The members below the top, each against the reader's value at its path.
void CheckMembersBelowTheTop(std::string_view line, const JsonObject& object,
                             const MessageFacts& facts) {
  constexpr std::string_view kVersion = "io.modelcontextprotocol/protocolVersion";
  constexpr std::string_view kSubscription = "io.modelcontextprotocol/subscriptionId";
  CheckRaw(line, facts.request_id, ValueAt(object, {"params", "requestId"}), true);
  CheckDecoded(facts.params_name, ValueAt(object, {"params", "name"}), kMaxNameBytes);
  CheckDecoded(facts.params_protocol_version, ValueAt(object, {"params", "protocolVersion"}),
               kMaxNameBytes);
  CheckRaw(line, facts.params_progress_token, ValueAt(object, {"params", "progressToken"}), true);
  CheckRaw(line, facts.meta_progress_token, ValueAt(object, {"params", "_meta", "progressToken"}),
           true);
  CheckDecoded(facts.meta_traceparent, ValueAt(object, {"params", "_meta", "traceparent"}),
               kMaxNameBytes);
  CheckDecoded(facts.meta_protocol_version, ValueAt(object, {"params", "_meta", kVersion}),
               kMaxNameBytes);
  CheckRaw(line, facts.meta_subscription_id, ValueAt(object, {"params", "_meta", kSubscription}),
           true);
  CheckDecoded(facts.result_protocol_version, ValueAt(object, {"result", "protocolVersion"}),
               kMaxNameBytes);
  const JsonValue* is_error = ValueAt(object, {"result", "isError"});
  FUZZ_REQUIRE(facts.result_is_error == (is_error != nullptr && *is_error == JsonValue(true)));
  CheckRaw(line, facts.result_subscription_id, ValueAt(object, {"result", "_meta", kSubscription}),
           true);
  CheckRaw(line, facts.error_code, ValueAt(object, {"error", "code"}), false);
  // A message too long is cut where a character begins, at most 3 bytes short of the bound.
  const JsonValue* message = ValueAt(object, {"error", "message"});
  const std::string* text = message ? std::get_if<std::string>(&message->storage) : nullptr;
  if (text == nullptr || text->size() <= kMaxErrorMessageBytes) {
    FUZZ_REQUIRE(!facts.error_message_cut);
    FUZZ_REQUIRE(facts.error_message == (text ? *text : std::string()));
  } else {
    FUZZ_REQUIRE(facts.error_message_cut);
    FUZZ_REQUIRE(facts.error_message.size() <= kMaxErrorMessageBytes);
    FUZZ_REQUIRE(facts.error_message.size() + 3 >= kMaxErrorMessageBytes);
    FUZZ_REQUIRE(text->starts_with(facts.error_message));
    FUZZ_REQUIRE(IsWellFormedUtf8(facts.error_message));
  }
}

// The scanner's view of one line against the reader's.
void CheckLineAgainstReader(std::string_view line) {
  MessageScanner scanner;
  const std::string text = std::string(line) + "\n";
  size_t pos = 0;
  bool well_formed = false;
  bool object_closed = false;
  for (;;) {
    const MessageScanner::Event event = scanner.Scan(text, pos);
    if (event == MessageScanner::Event::kNone) break;
    if (event == MessageScanner::Event::kMessage) object_closed = true;
    if (event == MessageScanner::Event::kLineEnd) well_formed = scanner.line_well_formed();
  }
  const std::optional<JsonValue> value = ParseJson(line);
  FUZZ_REQUIRE(well_formed == value.has_value());
  const JsonObject* object = value ? AsObject(*value) : nullptr;
  if (object == nullptr) return;
  FUZZ_REQUIRE(object_closed);
  const MessageFacts& facts = scanner.facts();
  const std::string* method = StringMemberOf(*object, "method");
  FUZZ_REQUIRE(facts.has_method == (method != nullptr));
  if (method != nullptr && method->size() <= kMaxMethodBytes) FUZZ_REQUIRE(facts.method == *method);
  FUZZ_REQUIRE(facts.has_id == (MemberOf(*object, "id") != nullptr));
  FUZZ_REQUIRE(facts.has_result == (MemberOf(*object, "result") != nullptr));
  FUZZ_REQUIRE(facts.has_error == (MemberOf(*object, "error") != nullptr));
  CheckMembersBelowTheTop(line, *object, facts);
}

void FuzzOne(std::string_view stream) {
  const std::string whole = AnswersInReadsOf(stream, stream.size() + 1);
  const size_t piece = stream.empty() ? 1 : static_cast<uint8_t>(stream[0]) % 7 + 1;
  FUZZ_REQUIRE(AnswersInReadsOf(stream, piece) == whole);
  for (std::string_view rest = whole; !rest.empty();) {
    const size_t end = rest.find('\n');
    FUZZ_REQUIRE(end != std::string_view::npos);
    FUZZ_REQUIRE(ParseJson(rest.substr(0, end)).has_value());
    rest.remove_prefix(end + 1);
  }
  // Line by line against the strict reader, and each line judged and answered in the stream as
  // it is alone: nothing a line leaves behind counts for the next.
  MessageScanner stream_scanner;
  size_t scanned = 0;
  std::string answers_alone;
  for (std::string_view rest = stream; !rest.empty();) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    CheckLineAgainstReader(line);
    while (stream_scanner.Scan(stream, scanned) == MessageScanner::Event::kMessage) {
    }
    FUZZ_REQUIRE(stream_scanner.line_well_formed() == ParseJson(line).has_value());
    answers_alone += AnswersInReadsOf(std::string(line) + "\n", line.size() + 2);
    const std::optional<std::string> id = ExpectedId(line);
    if (!id || line.size() > kMaxAnsweredLineBytes) continue;
    RequestAnswerer answerer("CODE", "message");
    std::string answers;
    answerer.Take(std::string(line) + "\n", answers);
    // Another string spelling of an id that is too long to keep goes unanswered.
    if (line.find(*id) == std::string_view::npos && id->size() > kMaxIdBytes) continue;
    FUZZ_REQUIRE(answers == BuildErrorAnswer(*id, "CODE", "message") ||
                 (id->size() > kMaxIdBytes && answers.empty()));
  }
  FUZZ_REQUIRE(answers_alone == whole);
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvoren::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
