#include "base/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"

namespace halvoren {
namespace {

bool IsClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// The lower numbers are open by now, so the lowest free number is `fd` itself, and a new
// descriptor lands there.
bool FillWithNull(int fd) {
  const int opened = HandleEintr([] { return ::open("/dev/null", O_RDONLY); });
  if (opened == fd) return true;
  if (opened >= 0) ::close(opened);
  return false;
}

bool FillWithPipeEnd(int fd) {
  int ends[2];
  if (::pipe2(ends, 0) != 0) return false;
  const int wanted = fd == 0 ? ends[0] : ends[1];
  const int other = fd == 0 ? ends[1] : ends[0];
  if (wanted == fd) {
    ::close(other);
    return true;
  }
  // The reading end took the number; the writing end replaces it there, which closes it.
  const bool moved = other == fd && HandleEintr([&] { return ::dup2(wanted, fd); }) == fd;
  ::close(wanted);
  if (!moved) ::close(other);
  return moved;
}

}  // namespace

bool EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (IsClosed(fd) && !FillWithNull(fd) && !FillWithPipeEnd(fd)) return false;
  }
  return true;
}

}  // namespace halvoren
