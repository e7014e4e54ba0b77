#include "base/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"

namespace halvoren {
namespace {

// Waits until a non-blocking descriptor takes output again. Returns false when it never will.
bool WaitWritable(int fd) {
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  if (HandleEintr([&] { return ::poll(&entry, 1, -1); }) != 1) return false;
  return (entry.revents & POLLOUT) != 0;
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = HandleEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
    } else if (written == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace halvoren
