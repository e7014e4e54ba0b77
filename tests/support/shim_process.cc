#include "support/shim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace halvoren::testing {
namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ShimPath() { return HALVOREN_SHIM_PATH; }

ShimResult RunShim(const ShimRun& run) {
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

  const pid_t pid = ::fork();
  if (pid == 0) {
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

  ShimResult result;
  int stdin_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  size_t fed = 0;
  if (run.stdin_bytes.empty() && !run.keep_stdin_open) CloseIfOpen(stdin_fd);
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd entries[3] = {{out_fd, POLLIN, 0},
                         {err_fd, POLLIN, 0},
                         {fed < run.stdin_bytes.size() ? stdin_fd : -1, POLLOUT, 0}};
    if (::poll(entries, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (entries[i].revents == 0) continue;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        CloseIfOpen(fd);
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      }
    }
    if (entries[2].revents != 0) {
      const ssize_t put =
          ::write(stdin_fd, run.stdin_bytes.data() + fed, run.stdin_bytes.size() - fed);
      if (put <= 0) {
        CloseIfOpen(stdin_fd);
      } else {
        fed += static_cast<size_t>(put);
        if (fed == run.stdin_bytes.size() && !run.keep_stdin_open) CloseIfOpen(stdin_fd);
      }
    }
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  CloseIfOpen(stdin_fd);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

}  // namespace halvoren::testing
