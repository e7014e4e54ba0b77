#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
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

// Reads the regular file at `path` to its end, each read going straight into the room that
// `room_for(most)` gives, of at most `most` bytes: one byte past the cap is enough to refuse a
// file, however large it claims to be. `keep(count)` takes the bytes a read put there. False
// when the file cannot be opened or read, is not a regular file, holds more than `cap` bytes,
// or when no room is left before its end.
template <typename RoomFor, typename Keep>
bool ReadBounded(const std::string& path, size_t cap, RoomFor room_for, Keep keep) {
  const ScopedFd file = OpenRegularFile(path);
  if (!file.valid()) return false;
  size_t total = 0;
  for (;;) {
    const std::span<char> room = room_for(cap + 1 - total);
    if (room.empty()) return false;
    const ssize_t got = HandleEintr([&] { return ::read(file.get(), room.data(), room.size()); });
    if (got < 0) return false;
    if (got == 0) return true;
    keep(static_cast<size_t>(got));
    total += static_cast<size_t>(got);
  }
}

}  // namespace

std::optional<std::string> ReadFileBounded(const std::string& path, size_t cap) {
  // Small pieces rather than one buffer of cap + 1 zero bytes: that buffer touched seventeen
  // fresh pages for a control record of a few dozen bytes, and fresh pages are most of what a
  // short run of the shim costs.
  std::string content;
  char chunk[4096];
  const bool read = ReadBounded(
      path, cap, [&](size_t most) { return std::span(chunk, std::min(sizeof chunk, most)); },
      [&](size_t count) { content.append(chunk, count); });
  if (!read) return std::nullopt;
  return content;
}

bool ReadFileBoundedInto(const std::string& path, size_t cap, SecretBuffer& out) {
  out.Wipe();
  // The buffer is never zero-filled: only the pages a read writes into are touched.
  return ReadBounded(
      path, cap,
      [&](size_t most) { return std::span(out.free_space(), std::min(out.free_bytes(), most)); },
      [&](size_t count) { out.Commit(count); });
}

}  // namespace halvoren
