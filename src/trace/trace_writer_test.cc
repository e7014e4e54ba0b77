#include "trace/trace_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "base/scoped_fd.h"
#include "support/temp_dir.h"

namespace halvoren {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;

void Call(TraceWriter& trace, int id) {
  const std::string text = std::to_string(id);
  trace.FromClient(R"({"jsonrpc":"2.0","id":)" + text +
                   R"(,"method":"tools/call","params":{"name":"echo"}})"
                   "\n");
  trace.ToClient(R"({"jsonrpc":"2.0","id":)" + text +
                 R"(,"result":{}})"
                 "\n");
}

// Every line ends with a line feed and is one span's.
size_t WholeLines(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return 0;
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, 17, R"({"resourceSpans":)") != 0) return 0;
    ++count;
  }
  return count;
}

// A span's line waits while the relay works and is written in its poll once nothing is ready,
// with the others in one go; the end writes what is left.
TEST(TraceWriter, WritesInThePollWhenNothingIsReadyAndAtTheEnd) {
  const TempDir dir;
  const std::string path = dir.File("trace.jsonl");
  std::optional<TraceWriter> trace = TraceWriter::Start(path, "1.2.3", false);
  ASSERT_TRUE(trace);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const ScopedFd read_end(pipe_fds[0]);
  const ScopedFd write_end(pipe_fds[1]);
  pollfd entry{.fd = read_end.get(), .events = POLLIN, .revents = 0};

  Call(*trace, 1);
  Call(*trace, 2);
  EXPECT_EQ(ReadWholeFile(path), "");
  // Bytes waiting: the relay has work, the lines wait on.
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  EXPECT_EQ(trace->Poll(&entry, 1, 0), 1);
  EXPECT_EQ(ReadWholeFile(path), "");
  char byte;
  ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);
  EXPECT_EQ(trace->Poll(&entry, 1, 0), 0);
  EXPECT_EQ(WholeLines(ReadWholeFile(path)), 2u);

  Call(*trace, 3);
  trace->End();
  EXPECT_EQ(WholeLines(ReadWholeFile(path)), 3u);
}

// Spans that end faster than the relay ever waits are dropped past the queue's bound, as a full
// disk drops them: whole lines, and those that came first.
TEST(TraceWriter, AQueueNeverWrittenDropsWholeLinesPastItsBound) {
  const TempDir dir;
  const std::string path = dir.File("trace.jsonl");
  std::optional<TraceWriter> trace = TraceWriter::Start(path, "1.2.3", false);
  ASSERT_TRUE(trace);
  constexpr int kCalls = 2000;
  for (int id = 1; id <= kCalls; ++id) Call(*trace, id);
  trace->End();
  const std::string text = ReadWholeFile(path);
  EXPECT_LE(text.size(), kTraceQueueBytes);
  const size_t lines = WholeLines(text);
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, static_cast<size_t>(kCalls));
  EXPECT_NE(text.find(R"({"stringValue":"1"})"), std::string::npos);
  EXPECT_EQ(text.find(R"({"stringValue":")" + std::to_string(kCalls) + R"("})"), std::string::npos);
}

}  // namespace
}  // namespace halvoren
