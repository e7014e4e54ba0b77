#include "wire.h"

#include <charconv>
#include <string>

namespace halvoren::bench {

std::string RequestLine(uint64_t id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"get_page_title\","
         "\"arguments\":{\"tabId\":1}}}\n";
}

std::string AnswerLine(std::string_view id) {
  std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":";
  answer += id;
  answer +=
      ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"Example Domain\"}],"
      "\"isError\":false}}\n";
  return answer;
}

std::string CallLine(uint64_t id, uint64_t answer_text_bytes) {
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                           ",\"method\":\"tools/call\",\"params\":{\"name\":\"get_page_text\","
                           "\"arguments\":{\"size\":" +
                           std::to_string(answer_text_bytes) + ",\"selector\":\"";
  constexpr std::string_view kTail = "\"}}}\n";
  const size_t padding = head.size() + kTail.size() < kCallRequestBytes
                             ? kCallRequestBytes - head.size() - kTail.size()
                             : 0;
  return head + std::string(padding, 'p') + std::string(kTail);
}

std::optional<uint64_t> CallAnswerTextBytes(std::string_view line) {
  constexpr std::string_view kKey = "\"size\":";
  const size_t key = line.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  uint64_t bytes = 0;
  const char* start = line.data() + key + kKey.size();
  const auto [end, error] = std::from_chars(start, line.data() + line.size(), bytes);
  if (error != std::errc() || end == start) return std::nullopt;
  return bytes;
}

std::string CallAnswerHead(std::string_view id) {
  std::string head = "{\"jsonrpc\":\"2.0\",\"id\":";
  head += id;
  head += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"";
  return head;
}

std::string CallAnswerBody(uint64_t text_bytes) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  std::string body(static_cast<size_t>(text_bytes), ' ');
  for (size_t i = 0; i < body.size(); ++i) body[i] = kLetters[i % kLetters.size()];
  return body + "\"}],\"isError\":false}}\n";
}

std::string_view RequestId(std::string_view line) {
  constexpr std::string_view kKey = "\"id\":";
  const size_t key = line.find(kKey);
  if (key == std::string_view::npos) return {};
  const size_t start = key + kKey.size();
  size_t end = start;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return line.substr(start, end - start);
}

bool IsHello(std::string_view line) {
  return line.find("\"method\":\"halvoren/hello\"") != std::string_view::npos;
}

bool HelloCarriesToken(std::string_view line, std::string_view token) {
  const std::string field = "\"token\":\"" + std::string(token) + "\"";
  return line.find(field) != std::string_view::npos;
}

}  // namespace halvoren::bench
