#include "channel/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/scoped_fd.h"
#include "json/json.h"

namespace halvoren {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kWantedId = "hv-check-init";
constexpr std::string_view kWantedReply = R"({"id":"hv-check-init","jsonrpc":"2.0","result":{}})";

// The shim's end and the browser's end of one connected stream.
struct Channel {
  ScopedFd shim;
  ScopedFd browser;
};

Channel MakeChannel() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Channel{ScopedFd(fds[0]), ScopedFd(fds[1])};
}

// Sends every byte, or stops quietly once the shim's end is gone (no SIGPIPE).
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// A descriptor that poll reports ready at once and read refuses (EISDIR), so that any system
// call a test does not expect ends the call quickly instead of waiting for the deadline.
ScopedFd UnreadableFd() {
  ScopedFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  return fd;
}

// What is left unread on the shim's end once the browser has closed.
std::string DrainAfterClose(int fd) {
  std::string rest;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return rest;
    rest.append(buffer, static_cast<size_t>(got));
  }
}

TEST(ReadLineTest, SecondLineOfOneReadComesFromPendingAlone) {
  Channel channel = MakeChannel();
  SendAll(channel.browser.get(), "first\nsecond\n");
  // Any poll or read from here on would see the end of the stream and fail.
  channel.browser.Reset();
  std::string pending;
  std::string line;
  ASSERT_TRUE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_EQ(line, "first");
  EXPECT_EQ(pending, "second\n");
  ASSERT_TRUE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_EQ(line, "second");
  EXPECT_EQ(pending, "");
  EXPECT_FALSE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_EQ(line, "second");
}

TEST(ReadLineTest, PendingLineIsReturnedWithoutTouchingTheDescriptor) {
  const ScopedFd unreadable = UnreadableFd();
  std::string pending = "ready\nrest";
  std::string line;
  ASSERT_TRUE(ReadLine(unreadable.get(), pending, line));
  EXPECT_EQ(line, "ready");
  EXPECT_EQ(pending, "rest");
}

struct LineCase {
  std::string_view sent;
  std::vector<std::string_view> lines;
  std::string_view left_pending;
};

TEST(ReadLineTest, CutsAtEachLineFeedOnly) {
  const LineCase kCases[] = {
      {"reply\r\n", {"reply\r"}, ""}, {"\n", {""}, ""},
      {"\n\nx\n", {"", "", "x"}, ""}, {"a\0b\n"sv, {"a\0b"sv}, ""},
      {"\r\n\r", {"\r"}, "\r"},       {"one\ntwo\nthree", {"one", "two"}, "three"},
  };
  for (const LineCase& c : kCases) {
    Channel channel = MakeChannel();
    SendAll(channel.browser.get(), c.sent);
    channel.browser.Reset();
    std::string pending;
    for (std::string_view expected : c.lines) {
      std::string line = "untouched";
      ASSERT_TRUE(ReadLine(channel.shim.get(), pending, line)) << testing::PrintToString(c.sent);
      EXPECT_EQ(line, expected) << testing::PrintToString(c.sent);
    }
    std::string line = "untouched";
    EXPECT_FALSE(ReadLine(channel.shim.get(), pending, line)) << testing::PrintToString(c.sent);
    EXPECT_EQ(line, "untouched");
    EXPECT_EQ(pending, c.left_pending) << testing::PrintToString(c.sent);
  }
}

TEST(ReadLineTest, AssemblesALineSentInManyPieces) {
  Channel channel = MakeChannel();
  // Longer than several read chunks, and sent in uneven pieces.
  std::string long_line;
  for (int i = 0; long_line.size() < 5 * kReadChunk + 123; ++i) long_line += std::to_string(i);
  std::thread browser([&] {
    std::string_view rest = long_line;
    for (size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const size_t size = std::min(piece, rest.size());
      SendAll(channel.browser.get(), rest.substr(0, size));
      rest.remove_prefix(size);
    }
    SendAll(channel.browser.get(), "\nnext\n");
  });
  std::string pending;
  std::string line;
  EXPECT_TRUE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_TRUE(line == long_line) << line.size() << " bytes";
  EXPECT_TRUE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_EQ(line, "next");
  browser.join();
}

TEST(ReadLineTest, EndOfStreamKeepsThePartialLine) {
  Channel channel = MakeChannel();
  SendAll(channel.browser.get(), R"({"id":"hv-)");
  channel.browser.Reset();
  std::string pending = "already";
  std::string line = "previous";
  EXPECT_FALSE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_EQ(line, "previous");
  EXPECT_EQ(pending, R"(already{"id":"hv-)");
}

TEST(ReadLineTest, ReadErrorKeepsPendingAndLine) {
  const ScopedFd unreadable = UnreadableFd();
  std::string pending = "partial";
  std::string line = "previous";
  EXPECT_FALSE(ReadLine(unreadable.get(), pending, line));
  EXPECT_EQ(line, "previous");
  EXPECT_EQ(pending, "partial");
}

TEST(ReadLineTest, ExactlyTheCapWithoutLineFeedStillWaits) {
  Channel channel = MakeChannel();
  // The line feed is reached only by a read, which happens only if the full buffer may wait.
  SendAll(channel.browser.get(), "y\n");
  std::string pending(kMaxPendingBytes, 'x');
  std::string line;
  ASSERT_TRUE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_TRUE(line == std::string(kMaxPendingBytes, 'x') + "y");
  EXPECT_EQ(pending, "");
}

TEST(ReadLineTest, OneByteOverTheCapGivesUpBeforeReading) {
  Channel channel = MakeChannel();
  SendAll(channel.browser.get(), "\n");
  std::string pending(kMaxPendingBytes + 1, 'x');
  std::string line = "previous";
  EXPECT_FALSE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_EQ(line, "previous");
  EXPECT_TRUE(pending == std::string(kMaxPendingBytes + 1, 'x'));
  channel.browser.Reset();
  EXPECT_EQ(DrainAfterClose(channel.shim.get()), "\n") << "the waiting line feed was read";
}

TEST(ReadLineTest, LineFeedInTheReadThatCrossedTheCapIsReturned) {
  Channel channel = MakeChannel();
  SendAll(channel.browser.get(), "0123456789\nrest");
  std::string pending(kMaxPendingBytes - 4, 'x');
  std::string line;
  ASSERT_TRUE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_TRUE(line == std::string(kMaxPendingBytes - 4, 'x') + "0123456789");
  EXPECT_EQ(pending, "rest");
}

TEST(ReadLineTest, EndlessLineStopsAtMostOneReadPastTheCap) {
  Channel channel = MakeChannel();
  const std::string flood(2 * kMaxPendingBytes, 'x');
  // Keeps its end open: only the cap may end the call.
  std::thread browser([&] { SendAll(channel.browser.get(), flood); });
  std::string pending;
  std::string line = "previous";
  EXPECT_FALSE(ReadLine(channel.shim.get(), pending, line));
  EXPECT_EQ(line, "previous");
  EXPECT_GT(pending.size(), kMaxPendingBytes);
  EXPECT_LE(pending.size(), kMaxPendingBytes + kReadChunk);
  channel.shim.Reset();
  browser.join();
}

TEST(ReadLineTest, SilentBrowserFailsAtTheDeadlineAndKeepsPending) {
  Channel channel = MakeChannel();
  std::string pending = "partial";
  std::string line = "previous";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadLine(channel.shim.get(), pending, line));
  // Less than 1 ms of the 15-second deadline may be left unused.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14'990));
  EXPECT_EQ(line, "previous");
  EXPECT_EQ(pending, "partial");
}

// Lines the wait drops, each one on its own before the wanted reply.
TEST(WaitForReplyTest, DropsEveryLineThatIsNotTheReply) {
  const std::string_view kOthers[] = {
      R"({"id":"HV-CHECK-INIT","result":{}})",
      R"({"id":"hv-check-init ","result":{}})",
      R"({"id":"hv-check","result":{}})",
      R"({"id":1,"result":{}})",
      R"({"id":null,"result":{}})",
      R"({"id":["hv-check-init"]})",
      R"({"jsonrpc":"2.0","method":"notifications/progress"})",
      R"({"params":{"id":"hv-check-init"}})",
      R"({"id":"hv-check-init","id":"other"})",
      R"([{"id":"hv-check-init"}])",
      R"("hv-check-init")",
      R"({"id":"hv-check-init",})",
      "not json",
      "",
      "\r",
  };
  const ScopedFd unreadable = UnreadableFd();
  for (std::string_view other : kOthers) {
    std::string pending = std::string(other) + "\n" + std::string(kWantedReply) + "\nafter\n";
    std::string reply;
    EXPECT_TRUE(WaitForReply(unreadable.get(), pending, kWantedId, reply)) << other;
    EXPECT_EQ(reply, kWantedReply) << other;
    EXPECT_EQ(pending, "after\n") << other;
  }
}

TEST(WaitForReplyTest, MatchesTheIdWhateverElseTheReplyHolds) {
  const std::string_view kReplies[] = {
      R"({"id":"hv-check-init"})",
      "{\"id\":\"hv-check-init\",\"result\":{}}\r",
      R"({"id":"hv-check-init","error":{"code":-32601,"message":"no"}})",
      R"({"id":"other","id":"hv-check-init"})",
      R"({"id":"hv-check-in\u0069t"})",
      "\xEF\xBB\xBF{\"id\":\"hv-check-init\"}",
  };
  const ScopedFd unreadable = UnreadableFd();
  for (std::string_view matching : kReplies) {
    std::string pending = std::string(matching) + "\n";
    std::string reply;
    EXPECT_TRUE(WaitForReply(unreadable.get(), pending, kWantedId, reply))
        << testing::PrintToString(matching);
    EXPECT_EQ(reply, matching);
    // The caller that wants the reply parsed gets the same line, parsed by the wait itself.
    pending = std::string(matching) + "\n";
    reply.clear();
    JsonValue parsed = "untouched";
    EXPECT_TRUE(WaitForReply(unreadable.get(), pending, kWantedId, reply, &parsed));
    EXPECT_EQ(reply, matching);
    EXPECT_TRUE(parsed == *ParseJson(matching)) << testing::PrintToString(matching);
  }
}

TEST(WaitForReplyTest, ReplySentWithCrLfOverTheChannelMatches) {
  Channel channel = MakeChannel();
  SendAll(channel.browser.get(), std::string(kWantedReply) + "\r\n");
  std::string pending;
  std::string reply;
  ASSERT_TRUE(WaitForReply(channel.shim.get(), pending, kWantedId, reply));
  EXPECT_EQ(reply, std::string(kWantedReply) + "\r");
}

std::string OtherLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += R"({"jsonrpc":"2.0","method":"notifications/message","params":{"n":)" +
             std::to_string(i) + "}}\n";
  }
  return lines;
}

TEST(WaitForReplyTest, SixtyFourthLineMayStillMatch) {
  const ScopedFd unreadable = UnreadableFd();
  std::string pending = OtherLines(kMaxReplyLines - 1) + std::string(kWantedReply) + "\n";
  std::string reply;
  EXPECT_TRUE(WaitForReply(unreadable.get(), pending, kWantedId, reply));
  EXPECT_EQ(reply, kWantedReply);
  EXPECT_EQ(pending, "");
}

TEST(WaitForReplyTest, GivesUpAfterSixtyFourLinesWithoutReadingAnother) {
  const ScopedFd unreadable = UnreadableFd();
  const std::string wanted_line = std::string(kWantedReply) + "\n";
  std::string pending = OtherLines(kMaxReplyLines) + wanted_line;
  std::string reply;
  EXPECT_FALSE(WaitForReply(unreadable.get(), pending, kWantedId, reply));
  EXPECT_EQ(pending, wanted_line);
}

TEST(WaitForReplyTest, EndOfStreamBeforeTheReplyFails) {
  Channel channel = MakeChannel();
  SendAll(channel.browser.get(), OtherLines(3) + R"({"id":"hv-check-in)");
  channel.browser.Reset();
  std::string pending;
  std::string reply;
  EXPECT_FALSE(WaitForReply(channel.shim.get(), pending, kWantedId, reply));
  EXPECT_EQ(pending, R"({"id":"hv-check-in)");
}

}  // namespace
}  // namespace halvoren
