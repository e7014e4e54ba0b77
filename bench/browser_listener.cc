#include "browser_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/eintr.h"
#include "base/path.h"
#include "browser_session.h"
#include "control/control_files.h"
#include "fd_io.h"
#include "wire.h"

namespace halvoren::bench {
namespace {

// A stuck transfer ends by itself after this long, and so does the benchmark.
constexpr int kIdleSeconds = 60;

std::string SocketPath(const std::string& dir) { return JoinPath(dir, kChannelName); }

bool WriteFile(const std::string& path, std::string_view content) {
  const ScopedFd file(HandleEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }));
  return file.valid() && WriteFully(file.get(), content);
}

void LimitIdleTime(int fd) {
  const timeval limit{.tv_sec = kIdleSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void AcceptForever(int listener) {
  for (;;) {
    const ScopedFd connection(
        HandleEintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!connection.valid()) return;
    LimitIdleTime(connection.get());
    ServeConnection(connection.get());
  }
}

}  // namespace

ScopedFd PublishControlDir(const std::string& dir) {
  const std::string path = SocketPath(dir);
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return ScopedFd();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return ScopedFd();
  }
  const std::string record = "{\"channel\":\"" + path + "\",\"pid\":" + std::to_string(::getpid()) +
                             ",\"protocol\":" + std::to_string(kProtocolVersion) + "}\n";
  if (!WriteFile(JoinPath(dir, kTokenName), std::string(kToken) + "\n") ||
      !WriteFile(JoinPath(dir, kControlRecordName), record)) {
    return ScopedFd();
  }
  return listener;
}

void UnpublishControlDir(const std::string& dir) {
  ::unlink(JoinPath(dir, kControlRecordName).c_str());
  ::unlink(JoinPath(dir, kTokenName).c_str());
  ::unlink(SocketPath(dir).c_str());
}

void StartWorkers(int listener, int workers) {
  for (int i = 0; i < workers; ++i) std::thread(AcceptForever, listener).detach();
}

}  // namespace halvoren::bench
