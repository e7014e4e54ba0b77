// The trace's file: appended a whole line at a time, shared safely by several shims, bounded.
#ifndef HALVOREN_TRACE_TRACE_FILE_H_
#define HALVOREN_TRACE_TRACE_FILE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/scoped_fd.h"

namespace halvoren {

// Past this size the file moves to PATH.1 (replacing an older one) and a new one begins, so a
// trace keeps at most about twice this on disk.
inline constexpr off_t kTraceFileMaxBytes = 4 << 20;

class TraceFile {
 public:
  // Opens `path` for appending, creating it with mode 0600. Returns nothing when it cannot be
  // opened, is a symbolic link, is not a regular file or is not the user's own.
  static std::optional<TraceFile> Open(std::string path, off_t max_bytes = kTraceFileMaxBytes);

  // Appends `line` with one write, so that lines of shims sharing the file never mix. A line
  // that cannot be written whole (a full disk, a size limit) is dropped: a short write is ended
  // with a line feed so that only it is spoiled. Returns whether the line went in whole.
  bool Append(std::string_view line);

 private:
  TraceFile(std::string path, ScopedFd fd, off_t max_bytes)
      : path_(std::move(path)), fd_(std::move(fd)), max_bytes_(max_bytes) {}
  void RotateIfFull();

  std::string path_;
  ScopedFd fd_;
  off_t max_bytes_;
};

}  // namespace halvoren

#endif  // HALVOREN_TRACE_TRACE_FILE_H_
