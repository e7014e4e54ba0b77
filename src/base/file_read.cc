#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/eintr.h"
#include "base/path.h"
#include "base/scoped_fd.h"

namespace halvoren {

std::optional<std::string> ReadFileBounded(const std::string& path, size_t cap) {
  if (HasDotDotComponent(path)) return std::nullopt;
  // Non-blocking so that a FIFO planted at the path cannot stall the open until a writer comes.
  const ScopedFd file(
      HandleEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Small pieces rather than one buffer of cap + 1 zero bytes: that buffer touched seventeen
  // fresh pages for a control record of a few dozen bytes, and fresh pages are most of what a
  // short run of the shim costs.
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t got = HandleEintr([&] { return ::read(file.get(), chunk, sizeof chunk); });
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(chunk, static_cast<size_t>(got));
    // Past the cap is enough to refuse a file, however large it claims to be.
    if (content.size() > cap) return std::nullopt;
  }
}

}  // namespace halvoren
