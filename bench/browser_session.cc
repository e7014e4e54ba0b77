#include "browser_session.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "byte_pattern.h"
#include "fd_io.h"
#include "line_input.h"
#include "wire.h"

namespace halvoren::bench {
namespace {

// Larger than any one chunk in flight, so that the browser side never reads less than the
// relay could deliver.
constexpr size_t kReadBytes = 256 * 1024;

std::optional<uint64_t> CommandCount(std::string_view line, std::string_view word) {
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(word.size() + 1);
  uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return count;
}

bool Sink(LineInput& input, uint64_t count, char* buffer) {
  bool matched = true;
  for (uint64_t received = 0; received < count;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, count - received));
    const ssize_t got = input.ReadRaw(buffer, want);
    if (got <= 0) return false;
    matched = matched && MatchesPattern(received, buffer, static_cast<size_t>(got));
    received += static_cast<uint64_t>(got);
  }
  return WriteFully(input.fd(), matched ? "ok\n" : "bad\n");
}

bool Source(int fd, uint64_t count) {
  for (uint64_t sent = 0; sent < count;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, count - sent));
    if (!WriteFully(fd, std::string_view(PatternAt(sent), piece))) return false;
    sent += piece;
  }
  return true;
}

bool Echo(LineInput& input, uint64_t count, char* buffer) {
  for (uint64_t echoed = 0; echoed < count;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, count - echoed));
    const ssize_t got = input.ReadRaw(buffer, want);
    if (got <= 0) return false;
    if (!WriteFully(input.fd(), std::string_view(buffer, static_cast<size_t>(got)))) return false;
    echoed += static_cast<uint64_t>(got);
  }
  return true;
}

// Answers a tool call. The body of the last size asked for is kept, so that the answer costs
// the browser side no more than its writes.
bool AnswerCall(int fd, std::string_view id, uint64_t text_bytes) {
  thread_local std::string body;
  thread_local uint64_t body_text_bytes = 0;
  if (body.empty() || body_text_bytes != text_bytes) {
    body = CallAnswerBody(text_bytes);
    body_text_bytes = text_bytes;
  }
  return WriteFully(fd, CallAnswerHead(id)) && WriteFully(fd, body);
}

// Returns false when the connection is to end.
bool ServeCommand(LineInput& input, std::string_view line, char* buffer) {
  const int fd = input.fd();
  if (line.starts_with("{")) {
    const std::string_view id = RequestId(line);
    if (id.empty()) return false;
    if (const auto text_bytes = CallAnswerTextBytes(line)) return AnswerCall(fd, id, *text_bytes);
    return WriteFully(fd, AnswerLine(id));
  }
  if (line == "ready") return WriteFully(fd, "ready\n");
  if (const auto count = CommandCount(line, "sink")) return Sink(input, *count, buffer);
  if (const auto count = CommandCount(line, "source")) return Source(fd, *count);
  if (const auto count = CommandCount(line, "echo")) return Echo(input, *count, buffer);
  return false;
}

}  // namespace

void ServeConnection(int fd) {
  LineInput input(fd);
  std::string line;
  if (!input.ReadLine(line)) return;
  if (IsHello(line)) {
    if (!HelloCarriesToken(line, kToken)) {
      WriteFully(fd, kHelloRefusal);
      return;
    }
    if (!WriteFully(fd, kHelloReply) || !input.ReadLine(line)) return;
  }
  const std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  while (ServeCommand(input, line, buffer.get()) && input.ReadLine(line)) {
  }
}

}  // namespace halvoren::bench
