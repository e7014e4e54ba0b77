// A shim running in the background while the test acts on it: the test holds the other ends of
// its standard streams and its pid, so it can stop it, starve it or look into /proc.
#ifndef HALVOREN_TESTS_SUPPORT_SHIM_CHILD_H_
#define HALVOREN_TESTS_SUPPORT_SHIM_CHILD_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/shim_process.h"

namespace halvoren::testing {

// Longest a shim of these tests may live; it then dies of SIGALRM instead of hanging the suite.
inline constexpr unsigned kShimLifetimeLimitSeconds = 60;

class ShimChild {
 public:
  // Starts the shim as `run` describes (stdin_bytes and keep_stdin_open are not used: the test
  // writes to stdin_fd() itself). A non-empty `wrapper` is executed instead, with the shim's
  // path and arguments after it, for tools such as strace.
  explicit ShimChild(const ShimRun& run, const std::vector<std::string>& wrapper = {});
  // Kills the shim if it still runs, and reaps it.
  ~ShimChild();
  ShimChild(const ShimChild&) = delete;
  ShimChild& operator=(const ShimChild&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();

  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int Wait();
  // Whether it has ended, without waiting; Wait() then returns at once.
  bool HasEnded();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int status_ = -1;
};

// User plus system CPU time the process has used so far, in clock ticks; -1 when unknown.
long CpuTicks(pid_t pid);

// Whether the process sleeps in a write() to `fd`, waiting for the other end to take bytes.
bool BlockedInWrite(pid_t pid, int fd);

// The descriptor numbers the process holds open, in increasing order.
std::vector<int> OpenDescriptors(pid_t pid);

}  // namespace halvoren::testing

#endif  // HALVOREN_TESTS_SUPPORT_SHIM_CHILD_H_
