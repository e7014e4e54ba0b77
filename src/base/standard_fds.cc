#include "base/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"

namespace halvoren {

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so the lowest free number is `fd` itself.
    const int opened = HandleEintr([] { return ::open("/dev/null", O_RDWR); });
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace halvoren
