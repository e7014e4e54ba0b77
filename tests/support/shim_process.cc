#include "support/shim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace halvoren::test_support {
namespace {

int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

std::string ShimPath() { return HALVOREN_SHIM_PATH; }

ShimProcess::ShimProcess(const ShimRun& run, const std::vector<std::string>& wrapper) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  std::vector<std::string> argv_storage = wrapper;
  argv_storage.push_back(ShimPath());
  argv_storage.insert(argv_storage.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (const auto& [name, value] : run.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The shim starts with the standard three only, as a client starts it, whatever the test
    // runner left open in this process; its channel is then always descriptor 3.
    ::close_range(3, UINT_MAX, 0);
    if (!run.working_dir.empty() && ::chdir(run.working_dir.c_str()) != 0) ::_exit(126);
    ::alarm(kShimLifetimeLimitSeconds);
    if (run.in_child) run.in_child();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  in_ = ScopedFd(in_pipe[1]);
  out_ = ScopedFd(out_pipe[0]);
  err_ = ScopedFd(err_pipe[0]);
}

ShimProcess::~ShimProcess() {
  in_.Reset();
  out_.Reset();
  err_.Reset();
  Wait(0);
}

int ShimProcess::Wait(int timeout_ms) {
  const timespec tick = {.tv_sec = 0, .tv_nsec = 10'000'000};
  for (int waited_ms = 0; !HasEnded(); waited_ms += 10) {
    if (waited_ms >= timeout_ms) {
      ::kill(pid_, SIGKILL);
      int wait_status = 0;
      while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
      }
      status_ = StatusOf(wait_status);
      break;
    }
    ::nanosleep(&tick, nullptr);
  }
  return status_;
}

bool ShimProcess::HasEnded() {
  if (status_ >= 0) return true;
  int wait_status = 0;
  if (::waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
  status_ = StatusOf(wait_status);
  return true;
}

ShimResult RunShim(const ShimRun& run) {
  ShimProcess shim(run);
  // Only our end of the pipe turns non-blocking, so feeding stdin never waits on a shim that is
  // itself waiting for us to read its output.
  ::fcntl(shim.in(), F_SETFL, O_NONBLOCK);
  ShimResult result;
  size_t fed = 0;
  size_t lines = 0;
  bool out_open = true;
  bool err_open = true;
  const auto may_end_input = [&] {
    return !run.keep_stdin_open && fed == run.stdin_bytes.size() &&
           (lines >= run.lines_before_end || !out_open);
  };
  if (may_end_input()) shim.CloseIn();
  char buffer[65536];
  while (out_open || err_open) {
    pollfd entries[3] = {{out_open ? shim.out() : -1, POLLIN, 0},
                         {err_open ? shim.err() : -1, POLLIN, 0},
                         {fed < run.stdin_bytes.size() ? shim.in() : -1, POLLOUT, 0}};
    if (::poll(entries, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (entries[i].revents == 0) continue;
      const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
        if (i == 0) lines += static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
      }
    }
    if (entries[2].revents != 0) {
      const ssize_t put =
          ::write(shim.in(), run.stdin_bytes.data() + fed, run.stdin_bytes.size() - fed);
      if (put > 0) fed += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN) {
        fed = run.stdin_bytes.size();
        shim.CloseIn();
      }
    }
    if (may_end_input()) shim.CloseIn();
  }
  result.status = shim.Wait();
  return result;
}

void StdoutWithoutReader() {
  int ends[2];
  if (::pipe(ends) != 0) ::_exit(125);
  ::dup2(ends[1], 1);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace halvoren::test_support
