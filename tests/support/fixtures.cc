#include "support/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace halvoren::test_support {

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || !WriteString(fd, content)) std::abort();
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string RecordJson(std::string_view channel, int pid, int protocol) {
  return "{\"channel\":\"" + std::string(channel) + "\",\"pid\":" + std::to_string(pid) +
         ",\"protocol\":" + std::to_string(protocol) + "}";
}

int ListenUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadLineFrom(int fd, std::string& line, int timeout_ms) {
  line.clear();
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    char byte = 0;
    if (::read(fd, &byte, 1) != 1) return false;
    if (byte == '\n') return true;
    line += byte;
  }
}

std::string ReadAllFrom(int fd, int timeout_ms) {
  std::string all;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return all;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return all;
    all.append(buffer, static_cast<size_t>(got));
  }
}

bool WriteString(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

ScriptedBrowser::ScriptedBrowser(const std::string& socket_path, std::function<void(int fd)> script)
    : listener_(ListenUnix(socket_path)) {
  if (listener_ < 0) std::abort();
  thread_ = std::thread([this, script = std::move(script)] {
    // A run that fails before connecting never comes: the destructor's shutdown ends the wait.
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    script(connection);
    ::close(connection);
  });
}

ScriptedBrowser::~ScriptedBrowser() {
  ::shutdown(listener_, SHUT_RDWR);
  Join();
  ::close(listener_);
}

void ScriptedBrowser::Join() {
  if (thread_.joinable()) thread_.join();
}

FakeBrowserDir::FakeBrowserDir(std::function<void(int fd)> script, std::string_view token) {
  const std::string socket_path = dir_.File("control.sock");
  WriteFile(dir_.File("control.json"), RecordJson(socket_path, ::getpid()));
  WriteFile(dir_.File("control.token"), token);
  if (script) browser_ = std::make_unique<ScriptedBrowser>(socket_path, std::move(script));
}

}  // namespace halvoren::test_support
