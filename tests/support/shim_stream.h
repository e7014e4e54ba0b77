// A running shim whose standard streams the test drives itself: for streaming, slow readers and
// cases where the test must decide when input ends.
#ifndef HALVOREN_TESTS_SUPPORT_SHIM_STREAM_H_
#define HALVOREN_TESTS_SUPPORT_SHIM_STREAM_H_

#include <sys/types.h>

#include "channel/scoped_fd.h"
#include "support/shim_process.h"

namespace halvoren::testing {

class ShimProcess {
 public:
  // Starts the shim with the args, env, working_dir and in_child of `run`; its stdin_bytes and
  // keep_stdin_open are not used: the test writes to in() and closes it when it chooses.
  explicit ShimProcess(const ShimRun& run);
  // Closes the test's ends and reaps the shim, killing it if it still runs.
  ~ShimProcess();
  ShimProcess(const ShimProcess&) = delete;
  ShimProcess& operator=(const ShimProcess&) = delete;

  // The shim's process id until Wait() has reaped it.
  pid_t pid() const { return pid_; }
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  int err() const { return err_.get(); }
  void CloseIn() { in_.Reset(); }
  void CloseOut() { out_.Reset(); }

  // The exit status (128 + the signal for a killed shim). A shim still running after
  // `timeout_ms` counts as hung: it is killed, so the result is 137.
  int Wait(int timeout_ms = 30000);

 private:
  pid_t pid_ = -1;
  ScopedFd in_;
  ScopedFd out_;
  ScopedFd err_;
};

// For ShimRun::in_child: makes standard output a pipe whose reading end is already closed, as
// when the client has stopped reading for good.
void StdoutWithoutReader();

}  // namespace halvoren::testing

#endif  // HALVOREN_TESTS_SUPPORT_SHIM_STREAM_H_
