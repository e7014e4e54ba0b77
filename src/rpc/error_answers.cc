/*
 * Builds JSON-RPC answer lines and answers a client's stream with errors. RequestAnswerer collects
 * ids as the scanner reports messages and turns them into answers at the line end, when it is
 * known whether the line was well formed and whether it was a batch. AnswerRequestsUntilQuiet
 * drives it from one descriptor to another under an idle deadline.
 */
#include "rpc/error_answers.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/eintr.h"
#include "base/read_some.h"
#include "base/write_all.h"
#include "json/json.h"
#include "rpc/message_id.h"
#include "rpc/message_scanner.h"

namespace halvoren {

// The id is pasted in unescaped, so it must already be JSON text: 7 and "7" with its quotes stay
// different ids.
std::string BuildErrorAnswer(std::string_view id, std::string_view code, std::string_view message) {
  JsonObject data;
  SetMember(data, "code", std::string(code));
  JsonObject error;
  SetMember(error, "code", kShimErrorCode);
  SetMember(error, "data", std::move(data));
  SetMember(error, "message", std::string(message));
  // The id is already in the text form; "error" < "id" < "jsonrpc" keeps the members sorted.
  std::string line = R"({"error":)";
  // Should serializing yield nothing, the empty object keeps the line valid JSON.
  line += WriteJson(JsonValue(std::move(error))).value_or("{}");
  line += R"(,"id":)";
  line += id;
  line += R"(,"jsonrpc":"2.0"})";
  line += '\n';
  return line;
}

std::string BuildToolErrorAnswer(std::string_view id, std::string_view text, bool stateless) {
  JsonObject item;
  SetMember(item, "text", std::string(text));
  SetMember(item, "type", "text");
  JsonObject result;
  SetMember(result, "content", JsonArray{JsonValue(std::move(item))});
  SetMember(result, "isError", true);
  if (stateless) SetMember(result, "resultType", "complete");
  // The id is already in the text form; "id" < "jsonrpc" < "result" keeps the members sorted.
  std::string line = R"({"id":)";
  line += id;
  line += R"(,"jsonrpc":"2.0","result":)";
  line += WriteJson(JsonValue(std::move(result))).value_or("{}");
  line += "}\n";
  return line;
}

void AppendLineAnswers(const std::vector<std::string>& answers, bool batch, std::string& out) {
  // Without this return, a batch with nothing to answer would produce "[]" and a line feed.
  if (answers.empty()) return;
  if (!batch) {
    for (const std::string& answer : answers) out += answer;
    return;
  }
  out += '[';
  for (size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) out += ',';
    // Drops the line feed that must end each answer, so "A\n" and "B\n" become "[A,B]\n".
    out += std::string_view(answers[i]).substr(0, answers[i].size() - 1);
  }
  out += "]\n";
}

RequestAnswerer::RequestAnswerer(std::string_view code, std::string_view message)
    : code_(code), message_(message) {}

// Scan moves pos forward until the bytes are used up. A line may span several calls; its ids wait
// in ids_ meanwhile.
size_t RequestAnswerer::Take(std::string_view bytes, std::string& answers) {
  size_t lines = 0;
  size_t pos = 0;
  for (;;) {
    const MessageScanner::Event event = scanner_.Scan(bytes, pos);
    if (event == MessageScanner::Event::kNone) return lines;
    if (event == MessageScanner::Event::kMessage) {
      OnMessage(scanner_.facts());
    } else {
      ++lines;
      OnLineEnd(scanner_, answers);
    }
  }
}

void RequestAnswerer::OnMessage(const MessageFacts& facts) {
  if (!facts.IsRequest() || ids_.size() >= kMaxAnsweredBatch) return;
  // An id without a canonical text, such as null, is skipped.
  if (std::optional<std::string> id = CanonicalId(facts.id)) ids_.push_back(std::move(*id));
}

void RequestAnswerer::OnLineEnd(const MessageScanner& scanner, std::string& answers) {
  if (scanner.line_well_formed() && scanner.line_bytes() <= kMaxAnsweredLineBytes &&
      !ids_.empty()) {
    std::vector<std::string> lines;
    lines.reserve(ids_.size());
    for (const std::string& id : ids_) lines.push_back(BuildErrorAnswer(id, code_, message_));
    AppendLineAnswers(lines, scanner.line_was_batch(), answers);
  }
  // Cleared for rejected lines too, or their ids would be answered with the next line.
  ids_.clear();
}

void AnswerRequestsUntilQuiet(int in, int out, std::string_view code, std::string_view message,
                              int idle_ms) {
  if (::isatty(in) == 1) return;
  RequestAnswerer answerer(code, message);
  char buffer[16384];
  std::string answers;
  int64_t deadline = MonotonicMicros() + int64_t{idle_ms} * 1000;
  for (;;) {
    const int64_t left = deadline - MonotonicMicros();
    if (left <= 0) return;
    pollfd entry = {.fd = in, .events = POLLIN, .revents = 0};
    // Rounded up to whole milliseconds: 1500 µs waits 2 ms, and 1 µs waits 1 ms instead of polling
    // with 0 in a busy loop.
    const int ready =
        HandleEintr([&] { return ::poll(&entry, 1, static_cast<int>((left + 999) / 1000)); });
    if (ready < 0) return;
    if (ready == 0) continue;
    size_t got = 0;
    const ReadOutcome outcome = ReadSome(in, buffer, sizeof buffer, got);
    if (outcome == ReadOutcome::kNotYet) continue;
    if (outcome == ReadOutcome::kEnd) return;
    // Completed lines move the deadline, even those that need no answer; bytes of an unfinished
    // line do not.
    if (answerer.Take(std::string_view(buffer, got), answers) > 0) {
      deadline = MonotonicMicros() + int64_t{idle_ms} * 1000;
    }
    if (!WriteAll(out, answers)) return;
    answers.clear();
  }
}

}  // namespace halvoren
