#ifndef HALVOREN_BENCH_LINK_H_
#define HALVOREN_BENCH_LINK_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/scoped_fd.h"
#include "line_input.h"

namespace halvoren::bench {

// One way for the client's bytes to reach the browser: a relay command that takes them on its
// standard input and output, or, with no command, the client on the socket itself.
struct Route {
  std::string name;
  std::vector<std::string> command;

  bool direct() const { return command.empty(); }
};

// The client's end of one route while it runs: where it writes, where it reads, and the relay
// process between, if any.
class Link {
 public:
  // Starts the route's relay with `wrapper` (a command such as perf stat) in front of it, or
  // connects to `socket_path` for a direct route. Returns nothing when that fails.
  static std::optional<Link> Open(const Route& route, const std::string& socket_path,
                                  const std::vector<std::string>& wrapper = {});

  Link(Link&& other) noexcept;
  Link& operator=(Link&&) = delete;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  int out() const { return to_browser_.get(); }
  int in() const { return from_browser_.valid() ? from_browser_.get() : to_browser_.get(); }
  LineInput& input() { return input_; }
  // The relay process, or -1 for a direct route.
  pid_t pid() const { return pid_; }

  // Asks the browser to close, ends the client's side and waits for the relay. Returns the
  // relay's exit status (0 for a direct route), or -1 when it did not exit normally.
  int Close();
  // Ends the client's side without a word to the browser, as an MCP client that quits does, and
  // waits for the relay: a relay that reconnects would take the browser's close for a browser
  // gone. Returns what Close() does.
  int Leave();

 private:
  int EndAndWait();

  Link(ScopedFd to_browser, ScopedFd from_browser, pid_t pid);

  ScopedFd to_browser_;
  ScopedFd from_browser_;
  pid_t pid_;
  LineInput input_;
};

// Connects a Unix stream socket to `path`. Returns an invalid descriptor on failure.
ScopedFd ConnectSocket(const std::string& path);

// Starts `command` with its standard input and output on new pipes whose other ends land in
// `to_child` and `from_child`; with `from_child` null, its standard output is the driver's
// own. Returns the pid, or -1.
pid_t SpawnWithPipes(const std::vector<std::string>& command, ScopedFd& to_child,
                     ScopedFd* from_child);

// Waits for the process. Returns its exit status, or -1 when it did not exit normally.
int WaitExit(pid_t pid);

// Returns the CPU time the process has had so far in nanoseconds, or -1.
int64_t ProcessCpuNanos(pid_t pid);

// Returns the process's peak resident set (VmHWM) in KiB, or -1.
int64_t PeakResidentKib(pid_t pid);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_LINK_H_
