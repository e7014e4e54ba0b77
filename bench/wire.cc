#include "wire.h"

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
