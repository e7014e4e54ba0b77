#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/eintr.h"
#include "base/path.h"
#include "base/scoped_fd.h"
#include "base/secret_buffer.h"

namespace halvoren {

namespace {

// The file at `path`, opened for reading when it is a regular file; nothing otherwise.
ScopedFd OpenRegularFile(const std::string& path) {
  if (HasDotDotComponent(path)) return ScopedFd();
  // Non-blocking so that a FIFO planted at the path cannot stall the open until a writer comes.
  ScopedFd file(
      HandleEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!file.valid()) return file;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return ScopedFd();
  return file;
}

}  // namespace

std::optional<std::string> ReadFileBounded(const std::string& path, size_t cap) {
  const ScopedFd file = OpenRegularFile(path);
  if (!file.valid()) return std::nullopt;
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

bool ReadFileBoundedInto(const std::string& path, size_t cap, SecretBuffer& out) {
  out.Wipe();
  const ScopedFd file = OpenRegularFile(path);
  if (!file.valid()) return false;
  // The buffer is never zero-filled: only the pages a read writes into are touched.
  for (;;) {
    // One byte past the cap is enough to refuse a file, however large it claims to be.
    const size_t room = std::min(out.free_bytes(), cap + 1 - out.size());
    if (room == 0) return false;
    const ssize_t got = HandleEintr([&] { return ::read(file.get(), out.free_space(), room); });
    if (got < 0) return false;
    if (got == 0) return true;
    out.Commit(static_cast<size_t>(got));
  }
}

}  // namespace halvoren
