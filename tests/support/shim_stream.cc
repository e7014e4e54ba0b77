#include "support/shim_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace halvoren::testing {
namespace {

int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

ShimProcess::ShimProcess(const ShimRun& run) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  std::vector<std::string> argv_storage = {ShimPath()};
  argv_storage.insert(argv_storage.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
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
    if (!run.working_dir.empty() && ::chdir(run.working_dir.c_str()) != 0) ::_exit(126);
    if (run.in_child) run.in_child();
    ::execv(argv[0], argv.data());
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
  if (pid_ > 0) Wait(0);
}

int ShimProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const timespec tick = {.tv_sec = 0, .tv_nsec = 10'000'000};
  for (int waited_ms = 0;; waited_ms += 10) {
    int wait_status = 0;
    const pid_t done = ::waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return StatusOf(wait_status);
    }
    if (done < 0 && errno != EINTR) return -1;
    if (waited_ms >= timeout_ms) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return StatusOf(wait_status);
    }
    ::nanosleep(&tick, nullptr);
  }
}

void StdoutWithoutReader() {
  int ends[2];
  if (::pipe(ends) != 0) ::_exit(125);
  ::dup2(ends[1], 1);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace halvoren::testing
