// The shim under faults it cannot prevent: being stopped and continued in the middle of a
// transfer, a browser or a client that stops reading, and system calls that fail for real. It
// must lose no byte, wait without spinning, and report each failure as its row says.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/peers.h"
#include "support/proc_state.h"
#include "support/seccomp_filter.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""us;

// The first descriptor the shim opens after the control files are closed again.
constexpr int kChannelFd = 3;

// Compares without printing megabytes when the two differ.
void ExpectSameBytes(const std::string& actual, const std::string& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  EXPECT_TRUE(actual == expected) << "first difference at byte "
                                  << (mismatch.first - actual.begin());
}

// A shim blocked on a peer that takes no bytes waits in the kernel: over a few seconds it uses
// almost no CPU time, where a loop that polls or retries would use nearly all of it.
void ExpectIdleWhileBlocked(ShimProcess& shim) {
  const long before = CpuTicks(shim.pid());
  std::this_thread::sleep_for(3000ms);
  const long after = CpuTicks(shim.pid());
  ASSERT_GE(before, 0);
  EXPECT_FALSE(shim.HasEnded());
  EXPECT_LE(after - before, ::sysconf(_SC_CLK_TCK) / 4) << "ticks used in 3 s of waiting";
}

// How many 10 ms looks a test takes for the shim to settle into a blocked write. A shim that
// never does (one that spins) is measured all the same after that, and fails there.
constexpr int kSettleLooks = 200;

// Writes without blocking until the shim has stopped taking standard input because it sleeps
// in a write to the channel. Returns the number of bytes it took.
size_t FeedUntilBlocked(ShimProcess& shim, std::string_view bytes) {
  const int fd = shim.in();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t fed = 0;
  for (int refused = 0; fed < bytes.size() && refused < kSettleLooks && !shim.HasEnded();) {
    const ssize_t put = ::write(fd, bytes.data() + fed, bytes.size() - fed);
    if (put > 0) {
      fed += static_cast<size_t>(put);
      refused = 0;
    } else if (BlockedInWrite(shim.pid(), kChannelFd)) {
      break;
    } else {
      ++refused;
      pollfd entry{fd, POLLOUT, 0};
      ::poll(&entry, 1, 10);
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fed;
}

// Waits until the shim sleeps in a write to its standard output.
void WaitUntilBlockedOnStdout(ShimProcess& shim) {
  for (int look = 0; look < kSettleLooks && !shim.HasEnded(); ++look) {
    if (BlockedInWrite(shim.pid(), 1)) return;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(FaultInjectionTest, StoppedAndContinuedHundredsOfTimesDuringBulkEchoLosesNoByte) {
  constexpr size_t kChunks = 400;
  constexpr size_t kChunkBytes = 80 * 1024;
  const std::string payload = Payload(kChunks * kChunkBytes, 7);
  FakeBrowserDir browser([&](int fd) {
    if (AnswerHello(fd)) EchoExactly(fd, payload.size());
  });
  ShimProcess shim({.args = {browser.ControlDirArg()}});

  // Each chunk goes in only after one more stop and continue, so that the signals fall while
  // bytes are in flight both ways, however fast the copy runs.
  std::mutex mutex;
  std::condition_variable cycled;
  int cycles = 0;
  std::atomic<bool> finished = false;
  std::thread signaller([&] {
    while (!finished) {
      ::kill(shim.pid(), SIGSTOP);
      std::this_thread::sleep_for(500us);
      ::kill(shim.pid(), SIGCONT);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        ++cycles;
      }
      cycled.notify_all();
      std::this_thread::sleep_for(500us);
    }
  });
  std::thread client([&] {
    for (size_t i = 0; i < kChunks; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        cycled.wait(lock, [&] { return cycles > static_cast<int>(i) || finished; });
      }
      if (!WriteString(shim.in(), std::string_view(payload).substr(i * kChunkBytes, kChunkBytes))) {
        break;
      }
    }
    shim.CloseIn();
  });

  const std::string out = ReadToEnd(shim.out());
  finished = true;
  cycled.notify_all();
  client.join();
  signaller.join();
  EXPECT_GE(cycles, static_cast<int>(kChunks));
  EXPECT_EQ(shim.Wait(), 0);
  EXPECT_EQ(ReadToEnd(shim.err()), "");
  ExpectSameBytes(out, payload);
}

TEST(FaultInjectionTest, BrowserThatStopsReadingHoldsTheShimIdleUntilItReadsAgain) {
  const std::string payload = Payload(8 << 20, 11);
  std::promise<void> resume;
  std::string received;
  FakeBrowserDir browser([&, resumed = resume.get_future().share()](int fd) {
    if (!AnswerHello(fd)) return;
    resumed.wait();
    received = ReadExactly(fd, payload.size());
  });
  ShimProcess shim({.args = {browser.ControlDirArg()}});

  const size_t fed = FeedUntilBlocked(shim, payload);
  ASSERT_LT(fed, payload.size()) << "the shim took everything while its browser did not read";
  ExpectIdleWhileBlocked(shim);
  resume.set_value();
  EXPECT_TRUE(WriteString(shim.in(), std::string_view(payload).substr(fed)));
  shim.CloseIn();

  EXPECT_EQ(shim.Wait(), 0);
  browser.Join();
  ExpectSameBytes(received, payload);
  EXPECT_EQ(ReadToEnd(shim.out()), "");
  EXPECT_EQ(ReadToEnd(shim.err()), "");
}

TEST(FaultInjectionTest, ClientThatStopsReadingStdoutHoldsTheShimIdleUntilItReadsAgain) {
  const std::string payload = Payload(8 << 20, 13);
  FakeBrowserDir browser([&](int fd) {
    if (AnswerHello(fd)) WriteString(fd, payload);
  });
  // Standard input stays open and silent: only the browser's direction moves.
  ShimProcess shim({.args = {browser.ControlDirArg()}});

  WaitUntilBlockedOnStdout(shim);
  ExpectIdleWhileBlocked(shim);
  const std::string out = ReadToEnd(shim.out());

  EXPECT_EQ(shim.Wait(), 0);
  ExpectSameBytes(out, payload);
  EXPECT_EQ(ReadToEnd(shim.err()), "");
}

constexpr std::string_view kNeverConnected = "(never connected)";

struct InjectedFailure {
  std::string_view name;
  SyscallFailure failure;
  std::string_view err;
  std::string_view check_out;
  // What the browser received.
  std::string_view browser_got;
};

// Failures no test seam fakes: the kernel refuses the call itself. The shim gets descriptor 3 for
// its socket at the earliest, and writes only to descriptors 1 and 2 on its own behalf, so
// failing every write above 2 hits the channel and nothing else.
const InjectedFailure kInjectedFailures[] = {
    {"no Unix socket can be created",
     {.number = __NR_socket, .value = AF_UNIX, .or_above = false, .error = EMFILE},
     "halvoren_mcp_shim: Could not create a socket.\n",
     R"({"error":"CHANNEL_UNREACHABLE","message":"Could not create a socket.","ok":false})"
     "\n",
     kNeverConnected},
    {"no write to the channel goes through",
     {.number = __NR_write, .value = kChannelFd, .or_above = true, .error = EIO},
     "halvoren_mcp_shim: Could not send hello.\n",
     R"({"error":"HELLO_FAILED","message":"Could not send hello.","ok":false})"
     "\n",
     ""},
};

TEST(FaultInjectionTest, SystemCallsThatFailForRealAreReportedWithStatusOne) {
  for (const InjectedFailure& c : kInjectedFailures) {
    for (const bool check_mode : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (check_mode ? ", check mode" : ", relay mode"));
      std::string browser_got(kNeverConnected);
      {
        FakeBrowserDir browser([&](int fd) { browser_got = ReadAllFrom(fd); });
        const std::vector<sock_filter> filter = FailingFilter(c.failure);
        ShimRun run{.args = {browser.ControlDirArg()}, .in_child = [&] {
                      ::alarm(kShimLifetimeLimitSeconds);
                      InstallFilterOrDie(filter);
                    }};
        if (check_mode) run.args.push_back("--halvoren-check");
        const ShimResult result = RunShim(run);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, check_mode ? c.check_out : "");
        EXPECT_EQ(result.status, 1);
      }
      EXPECT_EQ(browser_got, c.browser_got);
    }
  }
}

}  // namespace
}  // namespace halvoren::test_support
