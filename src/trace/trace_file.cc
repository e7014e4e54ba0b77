#include "trace/trace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/eintr.h"
#include "base/scoped_fd.h"

namespace halvoren {
namespace {

// Non-blocking only for the open itself: a FIFO planted at the path must not stall the relay.
// `size` is the file's size as opened.
ScopedFd OpenForAppend(const std::string& path, off_t& size) {
  ScopedFd fd(HandleEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  }));
  if (!fd.valid()) return fd;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return ScopedFd();
  }
  size = info.st_size;
  return fd;
}

// The trace's writes run into a file size limit without the limit's signal, which would end the
// run; the client's own output keeps its usual fate. A signal the write raised is taken while
// still held back, so none is left to arrive later.
class SizeLimitSignalHeld {
 public:
  SizeLimitSignalHeld() {
    sigemptyset(&held_);
    sigaddset(&held_, SIGXFSZ);
    ::sigprocmask(SIG_BLOCK, &held_, &before_);
  }
  ~SizeLimitSignalHeld() {
    const timespec now{};
    while (HandleEintr([&] { return ::sigtimedwait(&held_, nullptr, &now); }) == SIGXFSZ) {
    }
    ::sigprocmask(SIG_SETMASK, &before_, nullptr);
  }
  SizeLimitSignalHeld(const SizeLimitSignalHeld&) = delete;
  SizeLimitSignalHeld& operator=(const SizeLimitSignalHeld&) = delete;

 private:
  sigset_t held_;
  sigset_t before_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<TraceFile> TraceFile::Open(std::string path, off_t max_bytes) {
  off_t size = 0;
  ScopedFd fd = OpenForAppend(path, size);
  if (!fd.valid()) return std::nullopt;
  return TraceFile(std::move(path), std::move(fd), size, max_bytes);
}

bool TraceFile::Append(std::string_view lines) {
  if (!fd_.valid()) return false;
  const SizeLimitSignalHeld held;
  const ssize_t written =
      HandleEintr([&] { return ::write(fd_.get(), lines.data(), lines.size()); });
  if (written > 0) unchecked_ += written;
  if (written != static_cast<ssize_t>(lines.size())) {
    if (written > 0 && HandleEintr([&] { return ::write(fd_.get(), "\n", 1); }) == 1) {
      ++unchecked_;
    }
    return false;
  }
  RotateIfFull();
  return true;
}

// Shims sharing the file each see it grow past the cap; the lock lets one of them move it, and
// the others, finding the path on a new file once they hold the lock, only follow it there. A
// shim still writing to the moved file notices once it asks the file's size again, which it
// does within kTraceFileRecheckBytes of its own lines: that file is full.
void TraceFile::RotateIfFull() {
  const off_t recheck = std::min(kTraceFileRecheckBytes, max_bytes_ / 16);
  if (size_ + unchecked_ < max_bytes_ - recheck && unchecked_ < recheck) return;
  struct stat ours;
  if (::fstat(fd_.get(), &ours) != 0) return;
  size_ = ours.st_size;
  unchecked_ = 0;
  if (ours.st_size < max_bytes_) return;
  if (HandleEintr([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0) return;
  struct stat current;
  if (::stat(path_.c_str(), &current) == 0 && SameFile(current, ours)) {
    const std::string rotated = path_ + ".1";
    ::rename(path_.c_str(), rotated.c_str());
  }
  // Closing the old descriptor lets the lock go.
  fd_ = OpenForAppend(path_, size_);
}

}  // namespace halvoren
