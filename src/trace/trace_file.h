// The trace's file: appended whole lines at a time, shared safely by several shims, bounded.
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
// The file's size is counted from what this shim appends and asked of the file only this close
// to the cap, or after this much of its own: other shims sharing the file add to it unseen, so
// it outgrows the cap by at most this much per shim before one of them moves it.
inline constexpr off_t kTraceFileRecheckBytes = 64 << 10;

class TraceFile {
 public:
  // Opens `path` for appending, creating it with mode 0600. Returns nothing when it cannot be
  // opened, is a symbolic link, is not a regular file or is not the user's own.
  static std::optional<TraceFile> Open(std::string path, off_t max_bytes = kTraceFileMaxBytes);

  // Appends `lines` (whole lines, fewer bytes than the cap) with one write, so that lines of
  // shims sharing the file never mix. What cannot be written (a full disk, a size limit) is
  // dropped: a short write is ended with a line feed so that only the line it cut is spoiled.
  // Returns whether all of `lines` went in.
  bool Append(std::string_view lines);

 private:
  TraceFile(std::string path, ScopedFd fd, off_t size, off_t max_bytes)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size), max_bytes_(max_bytes) {}
  void RotateIfFull();

  std::string path_;
  ScopedFd fd_;
  // The file's size when last asked, and what this shim appended since.
  off_t size_;
  off_t unchecked_ = 0;
  off_t max_bytes_;
};

}  // namespace halvoren

#endif  // HALVOREN_TRACE_TRACE_FILE_H_
