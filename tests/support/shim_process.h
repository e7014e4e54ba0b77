// Runs the built shim as a child process: to completion with RunShim, or in the background
// with ShimProcess while the test drives its streams, stops it or looks into /proc.
#ifndef HALVOREN_TESTS_SUPPORT_SHIM_PROCESS_H_
#define HALVOREN_TESTS_SUPPORT_SHIM_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/scoped_fd.h"

namespace halvoren::test_support {

// Longest a shim of these tests may live; it then dies of SIGALRM instead of hanging the suite.
inline constexpr unsigned kShimLifetimeLimitSeconds = 60;

struct ShimRun {
  std::vector<std::string> args = {};
  // Environment changes over the test's own: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env = {};
  // RunShim only: fed to standard input, which is then closed.
  std::string stdin_bytes = {};
  // RunShim only: leave standard input open (and empty) until the shim exits.
  bool keep_stdin_open = false;
  // RunShim only: standard input is closed only once standard output has given this many lines
  // (or ended), as a client closes once its answers have come: after the end of input the relay
  // waits only briefly for the browser, which a loaded machine may hold up longer.
  size_t lines_before_end = 0;
  // Runs in the child between fork and exec (for closing descriptors, seccomp, setuid...).
  std::function<void()> in_child = {};
  std::string working_dir = {};
};

struct ShimResult {
  std::string out = {};
  std::string err = {};
  // The exit status, or 128 + the signal that ended the shim.
  int status = -1;
};

std::string ShimPath();

class ShimProcess {
 public:
  // Starts the shim as `run` describes; the test holds the other ends of its streams. A
  // non-empty `wrapper` is executed instead, with the shim's path and arguments after it, for
  // tools such as strace.
  explicit ShimProcess(const ShimRun& run, const std::vector<std::string>& wrapper = {});
  // Closes the test's ends and reaps the shim, killing it if it still runs.
  ~ShimProcess();
  ShimProcess(const ShimProcess&) = delete;
  ShimProcess& operator=(const ShimProcess&) = delete;

  pid_t pid() const { return pid_; }
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  int err() const { return err_.get(); }
  void CloseIn() { in_.Reset(); }
  void CloseOut() { out_.Reset(); }

  // The exit status (128 + the signal for a killed shim). A shim still running after
  // `timeout_ms` counts as hung: it is killed, so the result is 137.
  int Wait(int timeout_ms = 60000);
  // Whether it has ended, without waiting; Wait() then returns at once.
  bool HasEnded();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  ScopedFd in_;
  ScopedFd out_;
  ScopedFd err_;
};

// Runs the shim to completion, feeding stdin_bytes and collecting stdout and stderr.
ShimResult RunShim(const ShimRun& run);

// For ShimRun::in_child: makes standard output a pipe whose reading end is already closed, as
// when the client has stopped reading for good.
void StdoutWithoutReader();

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_SHIM_PROCESS_H_
