#include "trace/trace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
ScopedFd OpenForAppend(const std::string& path) {
  ScopedFd fd(HandleEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  }));
  if (!fd.valid()) return fd;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return ScopedFd();
  }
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
  ScopedFd fd = OpenForAppend(path);
  if (!fd.valid()) return std::nullopt;
  return TraceFile(std::move(path), std::move(fd), max_bytes);
}

bool TraceFile::Append(std::string_view line) {
  if (!fd_.valid()) return false;
  const SizeLimitSignalHeld held;
  const ssize_t written = HandleEintr([&] { return ::write(fd_.get(), line.data(), line.size()); });
  if (written != static_cast<ssize_t>(line.size())) {
    if (written > 0) HandleEintr([&] { return ::write(fd_.get(), "\n", 1); });
    return false;
  }
  RotateIfFull();
  return true;
}

// Shims sharing the file each see it grow past the cap; the lock lets one of them move it, and
// the others, finding the path on a new file once they hold the lock, only follow it there. A
// shim still writing to the moved file notices at its next line, since that file is full.
void TraceFile::RotateIfFull() {
  struct stat ours;
  if (::fstat(fd_.get(), &ours) != 0 || ours.st_size < max_bytes_) return;
  if (HandleEintr([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0) return;
  struct stat current;
  if (::stat(path_.c_str(), &current) == 0 && SameFile(current, ours)) {
    const std::string rotated = path_ + ".1";
    ::rename(path_.c_str(), rotated.c_str());
  }
  // Closing the old descriptor lets the lock go.
  fd_ = OpenForAppend(path_);
}

}  // namespace halvoren
