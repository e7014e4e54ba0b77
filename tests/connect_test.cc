// The connect to a browser that no longer accepts: its queue of connections is full, as when the
// browser hangs. The connect must give up after kConnectTimeout with the ordinary connect
// failure, in both modes, without a byte reaching the browser; a refused connect stays as it
// was; and a connect that waits for room and gets it leaves a descriptor like any other.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/scoped_fd.h"
#include "support/browser_scripts.h"
#include "support/fixtures.h"
#include "support/proc_state.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

using std::chrono_literals::operator""ms;

constexpr std::string_view kConnectFailedErr =
    "halvoren_mcp_shim: Could not connect to the browser channel.\n";
constexpr std::string_view kConnectFailedCheckOut =
    R"({"error":"CHANNEL_UNREACHABLE","message":"Could not connect to the browser channel.","ok":false})"
    "\n";
// What each of the test's own clients sends, so that every connection the listener holds can be
// told from one the shim would have made.
constexpr std::string_view kFillerMark = "filler\n";

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A listener that accepts nothing, with its queue full of the test's own clients: listen() with
// a backlog of 0, then clients connected without blocking until the kernel refuses one more
// (EAGAIN), which is what every later connect meets.
struct FullListener {
  ScopedFd listener;
  std::vector<ScopedFd> fillers;
  int refused_with = 0;
};

FullListener ListenWithFullQueue(const std::string& path) {
  FullListener full;
  const sockaddr_un address = AddressOf(path);
  full.listener = ScopedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(full.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(full.listener.get(), 0) != 0) {
    return full;
  }
  for (int i = 0; i < 64; ++i) {
    ScopedFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      full.refused_with = errno;
      break;
    }
    if (!WriteString(client.get(), kFillerMark)) break;
    full.fillers.push_back(std::move(client));
  }
  return full;
}

// Accepts one connection that waits in the queue now, and gives what it carries; nothing when
// none waits.
std::optional<std::string> TakeOneQueued(int listener) {
  pollfd entry{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, 0) != 1) return std::nullopt;
  const ScopedFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection.valid()) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(connection.get(), buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// What each connection waiting in the queue now carries.
std::vector<std::string> TakeQueued(int listener) {
  std::vector<std::string> carried;
  while (std::optional<std::string> bytes = TakeOneQueued(listener)) carried.push_back(*bytes);
  return carried;
}

ShimRun RunFor(const FakeBrowserDir& dir, bool check_mode) {
  ShimRun run{.args = {dir.ControlDirArg()}};
  if (check_mode) run.args.push_back("--halvoren-check");
  return run;
}

// Both browsers that cannot take the connection, in both modes: all four runs at once, since
// the full queue makes each wait the whole kConnectTimeout (15 s) before it fails.
TEST(ConnectTest, BrowserThatTakesNoConnectionFailsTheConnectInBothModes) {
  FakeBrowserDir full_dir;
  FullListener full = ListenWithFullQueue(full_dir.File("control.sock"));
  ASSERT_TRUE(full.listener.valid());
  ASSERT_EQ(full.refused_with, EAGAIN) << "the queue never filled";
  ASSERT_FALSE(full.fillers.empty());
  FakeBrowserDir refused_dir;
  // Bound and closed: the socket file stays, and nobody listens behind it.
  ::close(ListenUnix(refused_dir.File("control.sock")));

  const struct {
    std::string_view name;
    const FakeBrowserDir& dir;
  } kBrowsers[] = {{"queue full", full_dir}, {"nobody listening", refused_dir}};
  std::vector<std::future<ShimResult>> runs;
  for (const auto& browser : kBrowsers) {
    for (const bool check_mode : {false, true}) {
      runs.push_back(std::async(std::launch::async, RunShim, RunFor(browser.dir, check_mode)));
    }
  }
  size_t run = 0;
  for (const auto& browser : kBrowsers) {
    for (const bool check_mode : {false, true}) {
      SCOPED_TRACE(std::string(browser.name) + (check_mode ? ", check mode" : ", relay mode"));
      const ShimResult result = runs[run++].get();
      EXPECT_EQ(result.err, kConnectFailedErr);
      EXPECT_EQ(result.out, check_mode ? kConnectFailedCheckOut : "");
      EXPECT_EQ(result.status, 2);
    }
  }
  // Only the test's own clients ever got into the queue.
  EXPECT_EQ(TakeQueued(full.listener.get()),
            std::vector<std::string>(full.fillers.size(), std::string(kFillerMark)));
}

// A shim that waits for room is stopped and continued again and again, each of which ends its
// wait in the kernel early (EINTR); it must go on waiting, connect once room comes, and then
// hold an ordinary channel: blocking, with no time limit left on its writes.
TEST(ConnectTest, WaitForRoomSurvivesStopsAndEndsInAnOrdinaryChannel) {
  FakeBrowserDir dir;
  FullListener full = ListenWithFullQueue(dir.File("control.sock"));
  ASSERT_EQ(full.refused_with, EAGAIN) << "the queue never filled";
  ShimProcess shim({.args = {dir.ControlDirArg()}});
  for (int look = 0; look < 2000 && !BlockedInConnect(shim.pid()); ++look) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(BlockedInConnect(shim.pid()));
  for (int i = 0; i < 10; ++i) {
    ::kill(shim.pid(), SIGSTOP);
    std::this_thread::sleep_for(20ms);
    ::kill(shim.pid(), SIGCONT);
    std::this_thread::sleep_for(20ms);
  }

  // Room: the filler's connection leaves the queue, and the shim's takes its place (at once,
  // so only the first of the queue is the filler's).
  EXPECT_EQ(TakeOneQueued(full.listener.get()), std::string(kFillerMark));
  // A shim that gave up instead never comes; the wait for it ends well before its deadline.
  pollfd waiting{.fd = full.listener.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the shim never connected";
  const ScopedFd browser(::accept4(full.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(browser.valid());
  std::string hello;
  ASSERT_TRUE(ReadLineFrom(browser.get(), hello));
  EXPECT_EQ(hello + "\n", kRelayHelloLine);
  ASSERT_TRUE(WriteString(browser.get(), std::string(kAdmitReply) + "relayed\n"));
  std::string line;
  ASSERT_TRUE(ReadLineFrom(shim.out(), line));
  EXPECT_EQ(line, "relayed");

  const ScopedFd channel = CopyOfDescriptor(shim.pid(), 3);
  ASSERT_TRUE(channel.valid()) << std::strerror(errno);
  EXPECT_EQ(::fcntl(channel.get(), F_GETFL) & O_NONBLOCK, 0);
  timeval send_timeout{.tv_sec = -1, .tv_usec = -1};
  socklen_t size = sizeof send_timeout;
  ASSERT_EQ(::getsockopt(channel.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, &size), 0);
  EXPECT_EQ(send_timeout.tv_sec, 0);
  EXPECT_EQ(send_timeout.tv_usec, 0);
  EXPECT_TRUE(CloseOnExec(shim.pid(), 3));

  shim.CloseIn();
  EXPECT_EQ(shim.Wait(), 0);
  EXPECT_EQ(ReadAllFrom(shim.err()), "");
}

}  // namespace
}  // namespace halvoren::test_support
