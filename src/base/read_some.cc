#include "base/read_some.h"

#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"

namespace halvoren {

ReadOutcome ReadSome(int fd, char* buffer, size_t size, size_t& got) {
  const ssize_t result = HandleEintr([&] { return ::read(fd, buffer, size); });
  if (result > 0) {
    got = static_cast<size_t>(result);
    return ReadOutcome::kData;
  }
  if (result == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kNotYet;
  return ReadOutcome::kEnd;
}

}  // namespace halvoren
