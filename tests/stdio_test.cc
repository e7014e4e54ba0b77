// Standard streams as MCP clients and launchers really hand them over: non-blocking pipes, and
// descriptors 0, 1 or 2 not open at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/browser_scripts.h"
#include "support/fixtures.h"
#include "support/seccomp_filter.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

// Bytes whose value follows their position, so that lost, repeated or reordered runs show.
std::string Numbered(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Sizes and the first difference, so that a failure does not print megabytes.
std::string Difference(const std::string& actual, const std::string& expected) {
  const size_t first = static_cast<size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
      actual.begin());
  return "got " + std::to_string(actual.size()) + " bytes, expected " +
         std::to_string(expected.size()) + ", first difference at byte " + std::to_string(first) +
         ": got " + ::testing::PrintToString(actual.substr(first, 80)) + ", expected " +
         ::testing::PrintToString(expected.substr(first, 80));
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Whether descriptor `fd` of process `pid` has O_NONBLOCK, as the kernel shows its flags.
bool NonBlockingIn(pid_t pid, int fd) {
  const std::string info =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  const size_t flags = info.find("flags:");
  return flags != std::string::npos &&
         (std::stol(info.substr(flags + 6), nullptr, 8) & O_NONBLOCK) != 0;
}

// At most 8 KiB, once some bytes have come; empty at end of stream or after 10 seconds of
// silence.
std::string ReadSome(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, 10000) <= 0) return "";
  char buffer[8192];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

// A client that takes a little at a time and pauses, so that the shim keeps finding the pipe
// full. Reads until end of stream or 10 seconds of silence.
std::string ReadSlowly(int fd) {
  std::string all;
  for (std::string some = ReadSome(fd); !some.empty(); some = ReadSome(fd)) {
    all += some;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return all;
}

// Clients such as Node-based ones hand over both pipes non-blocking. The flag belongs to the
// client's side of the pipe too, so the shim must cope with it rather than clear it.
TEST(Stdio, NonBlockingStdoutReadSlowlyGetsEveryByteInOrder) {
  const std::string burst = Numbered(4 << 20);
  std::string received;
  FakeBrowserDir dir(AnswerLines({"{\"result\":{}}\n" + burst}, received));
  ShimProcess shim({.args = {dir.ControlDirArg()}, .in_child = [] {
                      SetNonBlocking(0);
                      SetNonBlocking(1);
                    }});
  // The shim cannot end before this client has read the burst, so it is still there to look at.
  std::string out = ReadSome(shim.out());
  EXPECT_TRUE(NonBlockingIn(shim.pid(), 0));
  EXPECT_TRUE(NonBlockingIn(shim.pid(), 1));
  out += ReadSlowly(shim.out());
  const std::string err = ReadAllFrom(shim.err());
  EXPECT_EQ(shim.Wait(), 0);
  dir.Join();
  EXPECT_TRUE(out == burst) << Difference(out, burst);
  EXPECT_EQ(err, "");
  EXPECT_EQ(received, kRelayHelloLine);
}

TEST(Stdio, NonBlockingStdinDeliversEveryByteToTheBrowser) {
  const std::string input = Numbered(4 << 20);
  std::string received;
  FakeBrowserDir dir(AnswerLinesAndStayOpen({"{\"result\":{}}\n"}, received));
  const ShimResult result = RunShim(
      {.args = {dir.ControlDirArg()}, .stdin_bytes = input, .in_child = [] { SetNonBlocking(0); }});
  dir.Join();
  const std::string expected = std::string(kRelayHelloLine) + input;
  EXPECT_TRUE(received == expected) << Difference(received, expected);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// The shim starts with one standard descriptor not open. The browser answers each line it
// receives in turn and then only listens, so it records everything that reaches it; a channel
// that took the free number would receive the browser's own bytes, the report or the failure
// line.
TEST(Stdio, ClosedStandardDescriptorAtStart) {
  const std::string admit = "{\"result\":{}}\n";
  const std::string refuse = "{\"error\":{\"message\":\"bad token\"}}\n";
  const std::string burst = admit + Numbered(256 << 10);
  const std::string passed = "{\"browserVersion\":\"\",\"ok\":true,\"tools\":23}\n";
  const std::string check_lines =
      std::string(kCheckHelloLine) + std::string(kInitializeLine) + std::string(kToolsListLine);
  const struct {
    int closed_fd;
    bool check;
    std::vector<std::string> answers;
    std::string received;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {0, false, {burst}, std::string(kRelayHelloLine), burst.substr(admit.size()), "", 0},
      // Standard output closed at launch: the browser's bytes cannot reach anyone, which is a
      // failed relay, not a finished one.
      {1, false, {burst}, std::string(kRelayHelloLine), "", "", 1},
      {2, false, {refuse}, std::string(kRelayHelloLine), "", "", 1},
      {0,
       true,
       {admit, std::string(kInitializeReply), ToolsListReply(23)},
       check_lines,
       passed,
       "",
       0},
      {1, true, {admit, std::string(kInitializeReply), ToolsListReply(23)}, check_lines, "", "", 0},
      {2,
       true,
       {refuse},
       std::string(kCheckHelloLine),
       R"({"error":"HELLO_FAILED","message":"hello failed: bad token","ok":false})"
       "\n",
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check ? "check mode" : "relay mode") + ", descriptor " +
                 std::to_string(c.closed_fd) + " closed");
    std::string received;
    FakeBrowserDir dir(AnswerLinesAndStayOpen(c.answers, received));
    std::vector<std::string> args = {dir.ControlDirArg()};
    if (c.check) args.push_back("--halvoren-check");
    const int closed_fd = c.closed_fd;
    const ShimResult result =
        RunShim({.args = args, .in_child = [closed_fd] { ::close(closed_fd); }});
    dir.Join();
    EXPECT_TRUE(received == c.received) << Difference(received, c.received);
    EXPECT_TRUE(result.out == c.out) << Difference(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

// As above, but /dev/null cannot be opened (a sandbox without it, or one that forbids it): the
// filter fails every open without close-on-exec, which only the filling does. The closed descriptor
// must still be filled before anything else is opened, so the channel never takes its number: an
// input that has ended stands in for 0, an output without a reader for 1 and 2. Relay output to
// such a stdout fails, as it would on the closed descriptor, so that relay ends with 1 instead of
// 0. When not even a pipe can be made, the shim stops with 1 before it opens anything, and the
// browser never hears of it.
TEST(Stdio, ClosedStandardDescriptorWhenDevNullCannotBeOpened) {
  const std::string admit = "{\"result\":{}}\n";
  const std::string refuse = "{\"error\":{\"message\":\"bad token\"}}\n";
  const std::string burst = admit + Numbered(256 << 10);
  const std::vector<std::string> check_answers = {admit, std::string(kInitializeReply),
                                                  ToolsListReply(23)};
  const std::string passed = "{\"browserVersion\":\"\",\"ok\":true,\"tools\":23}\n";
  const std::string check_lines =
      std::string(kCheckHelloLine) + std::string(kInitializeLine) + std::string(kToolsListLine);
  const std::string relay_hello(kRelayHelloLine);
  const std::string refused_report =
      R"({"error":"HELLO_FAILED","message":"hello failed: bad token","ok":false})"
      "\n";
  const struct {
    std::vector<int> closed;
    bool check;
    bool no_pipe;
    std::vector<std::string> answers;
    std::string received;
    std::string out;
    int status;
  } cases[] = {
      {{0}, false, false, {burst}, relay_hello, burst.substr(admit.size()), 0},
      {{1}, false, false, {burst}, relay_hello, "", 1},
      {{2}, false, false, {refuse}, relay_hello, "", 1},
      {{0, 1, 2}, false, false, {burst}, relay_hello, "", 1},
      {{0}, true, false, check_answers, check_lines, passed, 0},
      {{1}, true, false, check_answers, check_lines, "", 0},
      {{2}, true, false, {refuse}, std::string(kCheckHelloLine), refused_report, 1},
      {{0, 1, 2}, true, false, check_answers, check_lines, "", 0},
      {{0}, false, true, {burst}, "", "", 1},
      {{1}, true, true, check_answers, "", "", 1},
  };
  const std::vector<sock_filter> no_plain_open =
      FailingFilter({.number = __NR_openat, .arg = 2, .value = O_RDONLY, .error = EACCES});
  const std::vector<sock_filter> no_pipe =
      FailingFilter({.number = __NR_pipe2, .value = 0, .or_above = true, .error = EMFILE});
  for (const auto& c : cases) {
    std::string closed;
    for (const int fd : c.closed) closed += ' ' + std::to_string(fd);
    SCOPED_TRACE(std::string(c.check ? "check mode" : "relay mode") + ", closed:" + closed +
                 (c.no_pipe ? ", no pipe either" : ""));
    std::string received;
    FakeBrowserDir dir(AnswerLinesAndStayOpen(c.answers, received));
    std::vector<std::string> args = {dir.ControlDirArg()};
    if (c.check) args.push_back("--halvoren-check");
    const ShimResult result = RunShim({.args = args, .in_child = [&] {
                                         for (const int fd : c.closed) ::close(fd);
                                         InstallFilterOrDie(no_plain_open);
                                         if (c.no_pipe) InstallFilterOrDie(no_pipe);
                                       }});
    if (!c.received.empty()) dir.Join();
    EXPECT_TRUE(received == c.received) << Difference(received, c.received);
    EXPECT_TRUE(result.out == c.out) << Difference(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

}  // namespace
}  // namespace halvoren::test_support
