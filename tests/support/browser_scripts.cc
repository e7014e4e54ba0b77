#include "support/browser_scripts.h"

#include <sys/socket.h>

#include <string>
#include <utility>

#include "support/fixtures.h"
#include "support/peers.h"

namespace halvoren::test_support {
namespace {

// Reads a line and writes the next answer for each answer in turn; `received` gets every byte.
// Returns false when the shim hung up first.
bool AnswerEach(int fd, const std::vector<std::string>& answers, std::string& received) {
  for (const std::string& answer : answers) {
    std::string line;
    const bool complete = ReadLineFrom(fd, line);
    received += line;
    if (!complete) return false;
    received += '\n';
    WriteString(fd, answer);
  }
  return true;
}

}  // namespace

std::string ToolsListReply(int tools) {
  std::string entries;
  for (int i = 0; i < tools; ++i) {
    if (i > 0) entries += ',';
    entries +=
        "{\"name\":\"tool_" + std::to_string(i) + "\",\"inputSchema\":{\"type\":\"object\"}}";
  }
  return "{\"jsonrpc\":\"2.0\",\"id\":\"hv-check-tools\",\"result\":{\"tools\":[" + entries +
         "]}}\n";
}

std::string Repeat(std::string_view line, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += line;
  return all;
}

std::function<void(int fd)> AnswerLines(std::vector<std::string> answers, std::string& received) {
  return [answers = std::move(answers), &received](int fd) {
    if (!AnswerEach(fd, answers, received)) return;
    ::shutdown(fd, SHUT_WR);
    received += ReadAllFrom(fd);
  };
}

std::function<void(int fd)> AnswerLinesAndStayOpen(std::vector<std::string> answers,
                                                   std::string& received) {
  return [answers = std::move(answers), &received](int fd) {
    if (AnswerEach(fd, answers, received)) received += ReadAllFrom(fd);
  };
}

std::function<void(int fd)> AnswerOnceAndHangUp(std::string answer, std::promise<void>& hung_up) {
  return [answer = std::move(answer), &hung_up](int fd) {
    std::string line;
    if (AnswerHello(fd) && ReadLineFrom(fd, line)) {
      WriteString(fd, answer);
      ::shutdown(fd, SHUT_RDWR);
    }
    hung_up.set_value();
  };
}

}  // namespace halvoren::test_support
