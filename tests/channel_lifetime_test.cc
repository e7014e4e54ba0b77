// The channel descriptor as the kernel sees it: created once, closed exactly once on every path
// after it exists, and during the relay the only descriptor besides the standard three.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/scoped_fd.h"
#include "support/fixtures.h"
#include "support/peers.h"
#include "support/proc_state.h"
#include "support/seccomp_filter.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

constexpr std::string_view kTools23 =
    R"({"id":"hv-check-tools","result":{"tools":[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]}})";

bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The environment for a traced shim: a leak check cannot run under ptrace, so a sanitizer
// build must skip it there (the other process tests still run it).
std::map<std::string, std::optional<std::string>> TracedEnv() {
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan_options ? asan_options : "") + ":detect_leaks=0"}};
}

struct ChannelCalls {
  int sockets = 0;       // successful socket() calls
  int channel = -1;      // the descriptor the last of them returned
  int closes_after = 0;  // close() calls on that descriptor after it was returned
};

// Reads strace's lines for socket() and close().
ChannelCalls ParseTrace(const std::string& trace) {
  static const std::regex kSocket(R"(^(?:\[pid +\d+\] )?socket\(.*\) += (\d+)$)");
  static const std::regex kClose(R"(^(?:\[pid +\d+\] )?close\((-?\d+)\) += .*$)");
  ChannelCalls calls;
  std::istringstream lines(trace);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, kSocket)) {
      ++calls.sockets;
      calls.channel = std::stoi(match[1]);
      calls.closes_after = 0;
    } else if (std::regex_match(line, match, kClose) && std::stoi(match[1]) == calls.channel) {
      ++calls.closes_after;
    }
  }
  return calls;
}

// Who is behind control.sock.
enum class Listener { kScriptedBrowser, kNobody, kAnotherUser };

constexpr uid_t kNobodyUid = 65534;

// A socket file of this user whose listener is another user: the kernel takes the listener's
// credentials when listen() runs, and a thread may change its own (through the raw system call;
// the libc wrapper changes every thread's).
ScopedFd ListenAsUser(const std::string& path, uid_t uid) {
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return ScopedFd();
  }
  bool listening = false;
  std::thread([&] {
    listening = ::syscall(SYS_setresuid, -1, uid, -1) == 0 && ::listen(fd.get(), 16) == 0;
  }).join();
  return listening ? std::move(fd) : ScopedFd();
}

struct EndingCase {
  std::string_view name;
  bool check_mode;
  Listener listener;
  std::function<void(int fd)> browser;
  bool fail_channel_writes;
  std::string_view err;
  int status;
};

void CloseAfterHello(int fd) {
  std::string hello;
  ReadLineFrom(fd, hello);
}

void PassSelfCheck(int fd) {
  std::string line;
  if (AnswerHello(fd) && ReadLineFrom(fd, line) &&
      WriteString(fd, "{\"id\":\"hv-check-init\",\"result\":{}}\n") && ReadLineFrom(fd, line)) {
    WriteString(fd, std::string(kTools23) + "\n");
  }
}

void CloseAfterInitialize(int fd) {
  std::string line;
  if (AnswerHello(fd)) ReadLineFrom(fd, line);
}

constexpr Listener kScripted = Listener::kScriptedBrowser;

const EndingCase kEndings[] = {
    {"connect refused", false, Listener::kNobody, nullptr, false,
     "halvoren_mcp_shim: Could not connect to the browser channel.\n", 2},
    {"listener of another user", false, Listener::kAnotherUser, nullptr, false,
     "halvoren_mcp_shim: The browser channel belongs to another user.\n", 1},
    {"hello cannot be written", false, kScripted, [](int fd) { ReadAllFrom(fd); }, true,
     "halvoren_mcp_shim: Could not send hello.\n", 1},
    {"browser closes during hello", false, kScripted, CloseAfterHello, false,
     "halvoren_mcp_shim: The browser closed the connection during hello.\n", 1},
    {"hello refused", false, kScripted,
     [](int fd) { AnswerHello(fd, R"({"error":{"message":"no"}})"); }, false,
     "halvoren_mcp_shim: hello failed: no\n", 1},
    {"relay ends when the browser closes", false, kScripted, [](int fd) { AnswerHello(fd); }, false,
     "", 0},
    {"self-check passes", true, kScripted, PassSelfCheck, false, "", 0},
    {"self-check fails", true, kScripted, CloseAfterInitialize, false,
     "halvoren_mcp_shim: The browser did not answer initialize.\n", 1},
};

TEST(ChannelLifetimeTest, ChannelIsClosedExactlyOnceOnEveryPathAfterItExists) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  for (const EndingCase& c : kEndings) {
    SCOPED_TRACE(c.name);
    // Only root can lend a listener another user's credentials.
    if (c.listener == Listener::kAnotherUser && ::geteuid() != 0) continue;
    FakeBrowserDir browser(c.browser);
    ScopedFd listener;
    if (c.listener == Listener::kNobody) {
      // Bound and closed at once: the file stays, nobody listens.
      ListenAsUser(browser.File("control.sock"), ::geteuid());
    } else if (c.listener == Listener::kAnotherUser) {
      listener = ListenAsUser(browser.File("control.sock"), kNobodyUid);
      ASSERT_TRUE(listener.valid());
    }
    const std::vector<sock_filter> filter =
        FailingFilter({.number = __NR_write, .value = 3, .or_above = true, .error = EIO});
    ShimRun run{.args = {browser.ControlDirArg()}, .env = TracedEnv()};
    if (c.check_mode) run.args.push_back("--halvoren-check");
    // strace itself writes only to standard error, so the filter spares it.
    if (c.fail_channel_writes) run.in_child = [&] { InstallFilterOrDie(filter); };
    ShimProcess shim(
        run, {"strace", "-f", "-qq", "-e", "signal=none", "-e", "trace=socket,connect,close"});
    shim.CloseIn();
    const std::string trace = ReadToEnd(shim.err());
    EXPECT_EQ(shim.Wait(), c.status);
    if (!c.err.empty()) {
      EXPECT_NE(trace.find(c.err), std::string::npos) << trace;
    }

    const ChannelCalls calls = ParseTrace(trace);
    EXPECT_EQ(calls.sockets, 1) << trace;
    EXPECT_EQ(calls.closes_after, 1) << trace;
  }
}

TEST(ChannelLifetimeTest, FailedSocketCallLeavesNothingToClose) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  FakeBrowserDir browser([](int) {});
  const std::vector<sock_filter> filter =
      FailingFilter({.number = __NR_socket, .value = AF_UNIX, .or_above = false, .error = EMFILE});
  ShimProcess shim({.args = {browser.ControlDirArg()},
                    .env = TracedEnv(),
                    .in_child = [&] { InstallFilterOrDie(filter); }},
                   {"strace", "-f", "-qq", "-e", "signal=none", "-e", "trace=socket,close"});
  shim.CloseIn();
  const std::string trace = ReadToEnd(shim.err());
  EXPECT_EQ(shim.Wait(), 1);
  EXPECT_TRUE(std::regex_search(
      trace, std::regex(R"(socket\(AF_UNIX, SOCK_STREAM\|SOCK_CLOEXEC, 0\) += -1 EMFILE)")))
      << trace;
  EXPECT_EQ(trace.find("close(-1)"), std::string::npos) << trace;
  EXPECT_EQ(ParseTrace(trace).sockets, 0) << trace;
}

TEST(ChannelLifetimeTest, DuringTheRelayOnlyTheStandardStreamsAndTheChannelAreOpen) {
  FakeBrowserDir browser([](int fd) {
    std::string line;
    if (AnswerHello(fd) && ReadLineFrom(fd, line)) WriteString(fd, "pong\n");
    ReadAllFrom(fd);
  });
  ShimProcess shim({.args = {browser.ControlDirArg()}});
  ASSERT_TRUE(WriteString(shim.in(), "ping\n"));
  std::string line;
  ASSERT_TRUE(ReadLineFrom(shim.out(), line));
  ASSERT_EQ(line, "pong");

  EXPECT_EQ(OpenDescriptors(shim.pid()), (std::vector<int>{0, 1, 2, 3}));
  const std::filesystem::path channel =
      std::filesystem::read_symlink("/proc/" + std::to_string(shim.pid()) + "/fd/3");
  EXPECT_TRUE(channel.string().starts_with("socket:")) << channel;

  shim.CloseIn();
  EXPECT_EQ(shim.Wait(), 0);
}

}  // namespace
}  // namespace halvoren::test_support
