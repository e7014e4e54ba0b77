#include "control/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "channel/eintr.h"
#include "channel/scoped_fd.h"
#include "control/path.h"

namespace halvoren {

std::optional<std::string> ReadFileBounded(const std::string& path, size_t cap) {
  if (HasDotDotComponent(path)) return std::nullopt;
  // Non-blocking so that a FIFO planted at the path cannot stall the open until a writer comes.
  const ScopedFd file(
      HandleEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // One byte past the cap is enough to refuse a file, however large it claims to be.
  std::string content(cap + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = HandleEintr(
        [&] { return ::read(file.get(), content.data() + filled, content.size() - filled); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > cap) return std::nullopt;
  content.resize(filled);
  return content;
}

}  // namespace halvoren
