#include "serve_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "base/eintr.h"
#include "base/scoped_fd.h"
#include "base/write_all.h"

extern char** environ;

namespace halvoren::stand_in {
namespace {

constexpr size_t kCopyChunk = 65536;

// Copies until `from` ends or fails, or `to` stops taking bytes.
void Copy(int from, int to) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t got = HandleEintr([&] { return ::read(from, buffer.data(), buffer.size()); });
    if (got <= 0) return;
    if (!WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(got)))) return;
  }
}

struct OutputPump {
  int child_output;
  int connection;
};

void* PumpChildOutput(void* argument) {
  const OutputPump& pump = *static_cast<OutputPump*>(argument);
  Copy(pump.child_output, pump.connection);
  // Once the child has nothing more to say the session is over: this wakes the other side,
  // which may be blocked reading the client, and tells the client.
  ::shutdown(pump.connection, SHUT_RDWR);
  return nullptr;
}

// Returns once the connection is closed at both ends: by the client, or by our own shutdown.
// Polling for no event at all still reports a hang-up, but not a client's half-close.
void WaitForHangUp(int fd) {
  pollfd entry{.fd = fd, .events = 0, .revents = 0};
  while (HandleEintr([&] { return ::poll(&entry, 1, -1); }) >= 0 &&
         (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
  }
}

// In the child between fork and exec, where only async-signal-safe calls may be made. The
// child must not inherit what this process set up for itself: the blocked shutdown signals
// (our SIGTERM would never reach it) and the ignored SIGPIPE.
[[noreturn]] void ExecChild(int input, int output, char* const* argv, pid_t parent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // A child of a stand-in that died without cleaning up goes too, rather than lingering.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  // The standard descriptors are always open in this process, so both pipe ends are above 2
  // and dup2() cannot overwrite one with the other.
  if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0) _exit(127);
  execve("/bin/sh", argv, environ);
  _exit(127);
}

}  // namespace

void ServeCommand(int fd, std::string_view pending, const std::string& command) {
  int to_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  ScopedFd child_stdin(to_child[0]);
  ScopedFd child_input(to_child[1]);
  int from_child[2];
  if (::pipe2(from_child, O_CLOEXEC) != 0) return;
  ScopedFd child_output(from_child[0]);
  ScopedFd child_stdout(from_child[1]);

  // Built before fork(): the child may not allocate.
  std::string shell = "sh";
  std::string dash_c = "-c";
  std::string command_text = command;
  char* const argv[] = {shell.data(), dash_c.data(), command_text.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) ExecChild(child_stdin.get(), child_stdout.get(), argv, parent);
  child_stdin.Reset();
  child_stdout.Reset();

  // Each direction has a thread of its own: with one thread, a child blocked writing output
  // that nobody reads would never read the input we are blocked writing to it.
  OutputPump pump{child_output.get(), fd};
  pthread_t output_thread;
  const bool pumping = ::pthread_create(&output_thread, nullptr, PumpChildOutput, &pump) == 0;
  if (pumping) {
    if (WriteAll(child_input.get(), pending)) Copy(fd, child_input.get());
    // The client has stopped sending (or the child stopped reading): the child sees the end
    // of its input and may still answer, for as long as the client stays to read it.
    child_input.Reset();
    WaitForHangUp(fd);
  }
  // The child is not reaped yet, so its pid cannot have been reused; if it has already exited
  // this does nothing.
  ::kill(child, SIGTERM);
  if (pumping) ::pthread_join(output_thread, nullptr);
  HandleEintr([&] { return ::waitpid(child, nullptr, 0); });
}

}  // namespace halvoren::stand_in
