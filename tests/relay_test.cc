// The relay as the client and the browser see it: bytes pass unchanged both ways, and each way
// of ending gives its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/browser_scripts.h"
#include "support/fixtures.h"
#include "support/peers.h"
#include "support/proc_state.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

std::string RandomBytes(size_t size) {
  std::mt19937 generator(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(byte(generator));
  return bytes;
}

// Reads until `size` bytes have come, end of stream, or 10 seconds of silence.
std::string ReadUpTo(int fd, size_t size) {
  std::string all;
  char buffer[65536];
  while (all.size() < size) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 10000) <= 0) break;
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, size - all.size()));
    if (got <= 0) break;
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

// Where two byte strings first differ, so that a failure does not print megabytes.
size_t FirstDifference(const std::string& a, const std::string& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                             a.begin());
}

// Admits the shim, then sends back every byte it receives until the shim hangs up. It queues
// what it cannot send yet instead of blocking, so that the shim, which serves one direction at a
// time, is never stuck writing to a browser that is stuck writing to it.
void AdmitAndEcho(int fd) {
  std::string line;
  if (!ReadLineFrom(fd, line) || !WriteString(fd, kAdmitReply)) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string queued;
  bool open = true;
  char buffer[65536];
  while (open || !queued.empty()) {
    const short events = static_cast<short>((open ? POLLIN : 0) | (queued.empty() ? 0 : POLLOUT));
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    if (::poll(&entry, 1, 10000) <= 0) return;
    if (open && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        queued.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        open = false;
      }
    }
    if (!queued.empty() && (entry.revents & POLLOUT) != 0) {
      const ssize_t put = ::write(fd, queued.data(), queued.size());
      if (put < 0 && errno != EAGAIN) return;
      if (put > 0) queued.erase(0, static_cast<size_t>(put));
    }
  }
}

TEST(Relay, BytesAfterTheHelloReplyComeFirstAndTheReplyNever) {
  std::string received;
  FakeBrowserDir dir(AnswerLines({"{\"result\":{}}\nearly-1\nearly-2", "late\n"}, received));
  const ShimResult result =
      RunShim({.args = {dir.ControlDirArg()}, .stdin_bytes = "go\n", .lines_before_end = 2});
  dir.Join();
  EXPECT_EQ(received, std::string(kRelayHelloLine) + "go\n");
  EXPECT_EQ(result.out, "early-1\nearly-2late\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST(Relay, CopiesMegabytesOfRandomBytesBothWaysExactly) {
  const std::string data = RandomBytes(8 << 20);
  FakeBrowserDir dir(AdmitAndEcho);
  ShimProcess shim({.args = {dir.ControlDirArg()}});
  std::thread client_input([&] { WriteString(shim.in(), data); });
  std::string out = ReadUpTo(shim.out(), data.size());
  client_input.join();
  // Input ends only once everything came back, so that no pause of the echo can end the relay.
  shim.CloseIn();
  out += ReadAllFrom(shim.out());
  const std::string err = ReadAllFrom(shim.err());
  EXPECT_EQ(shim.Wait(), 0);
  dir.Join();
  EXPECT_EQ(out.size(), data.size());
  EXPECT_TRUE(out == data) << "first difference at byte " << FirstDifference(out, data);
  EXPECT_EQ(err, "");
}

// The client sends one request and closes its input; the browser answers in pieces with pauses
// shorter than the relay's quiet period but longer than it in all.
TEST(Relay, InputEndedKeepsForwardingUntilTheChannelIsQuiet) {
  // Short pauses leave a loaded machine room to spare before the quiet period runs out.
  std::vector<std::string> pieces;
  std::string expected_out;
  for (int i = 1; i <= 10; ++i) pieces.push_back("answer-" + std::to_string(i) + "\n");
  for (const std::string& piece : pieces) expected_out += piece;
  std::string received;
  bool heard_from_shim_while_answering = false;
  FakeBrowserDir dir([&](int fd) {
    std::string line;
    if (!ReadLineFrom(fd, line)) return;
    received += line + '\n';
    WriteString(fd, kAdmitReply);
    if (!ReadLineFrom(fd, line)) return;
    received += line + '\n';
    for (const std::string& piece : pieces) {
      // Anything readable here would be bytes after the client's input ended, or a half-close.
      pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, 0) != 0) heard_from_shim_while_answering = true;
      WriteString(fd, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    received += ReadAllFrom(fd);
  });
  const ShimResult result = RunShim({.args = {dir.ControlDirArg()}, .stdin_bytes = "request\n"});
  dir.Join();
  EXPECT_EQ(result.out, expected_out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(received, std::string(kRelayHelloLine) + "request\n");
  EXPECT_FALSE(heard_from_shim_while_answering);
}

TEST(Relay, BrowserHangingUpEndsTheRelayWhileInputIsStillOpen) {
  FakeBrowserDir dir([](int fd) {
    std::string line;
    if (ReadLineFrom(fd, line)) WriteString(fd, "{\"result\":{}}\nbye\n");
  });
  const ShimResult result = RunShim({.args = {dir.ControlDirArg()}, .keep_stdin_open = true});
  dir.Join();
  EXPECT_EQ(result.out, "bye\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// A browser that stops reading makes the shim block in a write of the client's bytes; closing
// then makes that write fail, which ends the relay like the end of the channel does.
TEST(Relay, BrowserHangingUpOnABlockedWriteEndsWithZero) {
  std::atomic<pid_t> shim_pid = 0;
  FakeBrowserDir dir([&](int fd) {
    std::string line;
    if (!ReadLineFrom(fd, line) || !WriteString(fd, kAdmitReply)) return;
    for (int waits = 0; waits < 3000; ++waits) {
      // The channel is the shim's first descriptor after the standard three.
      if (shim_pid != 0 && BlockedInWrite(shim_pid, 3)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the shim never blocked writing to the channel";
  });
  ShimProcess shim({.args = {dir.ControlDirArg()}});
  shim_pid = shim.pid();
  std::thread client_input([&] { WriteString(shim.in(), std::string(4 << 20, 'c')); });
  const std::string out = ReadAllFrom(shim.out());
  const std::string err = ReadAllFrom(shim.err());
  EXPECT_EQ(shim.Wait(), 0);
  shim.CloseIn();
  client_input.join();
  dir.Join();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// The browser sends a long answer whole and hangs up; the client's next request, written after
// that, cannot go out. What was still on its way on the channel reaches the client all the same.
TEST(Relay, AnAnswerSentBeforeTheBrowserHungUpArrivesWholeThoughTheNextWriteFails) {
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" +
                             std::string(300 << 10, 'a') + R"("}})" + "\n";
  std::promise<void> hung_up;
  FakeBrowserDir dir(AnswerOnceAndHangUp(answer, hung_up));
  ShimProcess shim({.args = {dir.ControlDirArg()}});
  ASSERT_TRUE(WriteString(shim.in(), R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                                     "\n"));
  // The client reads slowly until the browser has hung up, then nothing: the answer piles up on
  // the channel and waits there while the next request is written.
  const std::future<void> hung_up_future = hung_up.get_future();
  std::string out = ReadSlowlyUntil(shim.out(), hung_up_future);
  ASSERT_EQ(hung_up_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_TRUE(WriteString(shim.in(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                                     "\n"));
  out += ReadAllFrom(shim.out());
  const std::string err = ReadAllFrom(shim.err());
  EXPECT_EQ(shim.Wait(), 0);
  dir.Join();
  EXPECT_EQ(out.size(), answer.size());
  EXPECT_TRUE(out == answer) << "first difference at byte " << FirstDifference(out, answer);
  EXPECT_EQ(err, "");
}

// Standard output is a pipe whose reading end the client has closed.
TEST(Relay, ClientClosedStdoutEndsTheRelayWithOneAndNoMessage) {
  const struct {
    std::vector<std::string> answers;
    std::string stdin_bytes;
  } cases[] = {
      // Bytes sent with the hello reply, written out before the relay loop.
      {{"{\"result\":{}}\nearly\n"}, ""},
      // Bytes sent in answer to the client, inside the relay loop.
      {{"{\"result\":{}}\n", "late\n"}, "go\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("browser answers " + ::testing::PrintToString(c.answers));
    std::string received;
    FakeBrowserDir dir(AnswerLines(c.answers, received));
    const ShimResult result = RunShim({.args = {dir.ControlDirArg()},
                                       .stdin_bytes = c.stdin_bytes,
                                       .keep_stdin_open = true,
                                       .in_child = StdoutWithoutReader});
    dir.Join();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
  }
}

// The anonymous memory a process holds resident (its heap, stacks and data), in KiB, as /proc
// shows it; -1 when unknown. The resident pages of the program and its libraries are left out:
// how many there are depends on the linking and the C library, never on what the process keeps.
long AnonymousResidentKiB(pid_t pid) {
  std::istringstream status(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A hello reply of a megabyte of small values parses into many times its size; the relay needs
// none of it, and a session lasts hours.
TEST(Relay, TheJudgedHelloReplyIsNotKeptForTheSession) {
  // AddressSanitizer holds freed memory back in quarantine: resident memory tells nothing there.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not the program's under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "resident memory is not the program's under AddressSanitizer";
#endif
#endif
  std::string reply = R"({"result":{"v":[0)";
  while (reply.size() < (1 << 20)) reply += ",0";
  reply += "]}}";
  FakeBrowserDir dir([&reply](int fd) {
    if (!AnswerHello(fd, reply)) return;
    std::string line;
    while (ReadLineFrom(fd, line) && WriteString(fd, line + "\n")) {
    }
  });
  ShimProcess shim({.args = {dir.ControlDirArg()}});
  // Once a line has come back, the relay runs: the hello is behind it. Parsing the reply takes
  // the shim a few tenths of a second of CPU, many seconds on a loaded machine: only a fault
  // waits a minute.
  ASSERT_TRUE(WriteString(shim.in(), "ping\n"));
  std::string echoed;
  ASSERT_TRUE(ReadLineFrom(shim.out(), echoed, 60000));
  EXPECT_EQ(echoed, "ping");
  const long held = AnonymousResidentKiB(shim.pid());
  shim.CloseIn();
  EXPECT_EQ(shim.Wait(), 0);
  dir.Join();
  // Kept, the parsed reply holds over 20 MiB; freed but left with the allocator, 2.5 MiB stay
  // resident; given back, the relay holds a quarter of a MiB.
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 1024) << "KiB of anonymous memory held while relaying";
}

}  // namespace
}  // namespace halvoren::test_support
