#include "link.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "base/eintr.h"
#include "fd_io.h"

extern char** environ;

namespace halvoren::bench {
namespace {

bool MakePipe(ScopedFd& read_end, ScopedFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = ScopedFd(ends[0]);
  write_end = ScopedFd(ends[1]);
  return true;
}

pid_t Spawn(const std::vector<std::string>& command, int child_in, int child_out) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in, 0);
  if (child_out >= 0) posix_spawn_file_actions_adddup2(&actions, child_out, 1);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

}  // namespace

ScopedFd ConnectSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return ScopedFd();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  const int connected = HandleEintr([&] {
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  return connected == 0 ? std::move(socket) : ScopedFd();
}

pid_t SpawnWithPipes(const std::vector<std::string>& command, ScopedFd& to_child,
                     ScopedFd* from_child) {
  ScopedFd child_in;
  ScopedFd child_out;
  if (!MakePipe(child_in, to_child)) return -1;
  if (from_child != nullptr && !MakePipe(*from_child, child_out)) return -1;
  return Spawn(command, child_in.get(), child_out.valid() ? child_out.get() : -1);
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (HandleEintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t ProcessCpuNanos(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  int64_t on_cpu = -1;
  return schedstat >> on_cpu ? on_cpu : -1;
}

int64_t PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      int64_t kib = -1;
      return status >> kib ? kib : -1;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

std::optional<Link> Link::Open(const Route& route, const std::string& socket_path,
                               const std::vector<std::string>& wrapper) {
  if (route.direct()) {
    ScopedFd socket = ConnectSocket(socket_path);
    if (!socket.valid()) return std::nullopt;
    return Link(std::move(socket), ScopedFd(), -1);
  }
  std::vector<std::string> command = wrapper;
  command.insert(command.end(), route.command.begin(), route.command.end());
  ScopedFd to_child;
  ScopedFd from_child;
  const pid_t pid = SpawnWithPipes(command, to_child, &from_child);
  if (pid < 0) return std::nullopt;
  return Link(std::move(to_child), std::move(from_child), pid);
}

Link::Link(ScopedFd to_browser, ScopedFd from_browser, pid_t pid)
    : to_browser_(std::move(to_browser)),
      from_browser_(std::move(from_browser)),
      pid_(pid),
      input_(in()) {}

Link::Link(Link&& other) noexcept
    : to_browser_(std::move(other.to_browser_)),
      from_browser_(std::move(other.from_browser_)),
      pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)) {}

Link::~Link() {
  if (pid_ < 0) return;
  // Only reached when a step failed: the relay may never end by itself.
  ::kill(pid_, SIGKILL);
  WaitExit(pid_);
}

int Link::Close() {
  WriteFully(out(), "close\n");
  return EndAndWait();
}

int Link::Leave() { return EndAndWait(); }

int Link::EndAndWait() {
  // The relay gets to see the end of its input (and after Close the browser's close) first,
  // and its standard output stays open until it exits, so that no write of its own fails.
  to_browser_.Reset();
  char drained[4096];
  while (from_browser_.valid() && ReadSome(from_browser_.get(), drained, sizeof drained) > 0) {
  }
  from_browser_.Reset();
  if (pid_ < 0) return 0;
  return WaitExit(std::exchange(pid_, -1));
}

}  // namespace halvoren::bench
