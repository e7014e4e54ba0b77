#include "line_input.h"

#include <algorithm>
#include <cstring>

#include "fd_io.h"

namespace halvoren::bench {

bool LineInput::ReadLine(std::string& line) {
  size_t searched = 0;
  for (;;) {
    const size_t line_feed = kept_.find('\n', searched);
    if (line_feed != std::string::npos) {
      line.assign(kept_, 0, line_feed);
      kept_.erase(0, line_feed + 1);
      return true;
    }
    if (kept_.size() > kMaxLineBytes) return false;
    searched = kept_.size();
    char chunk[4096];
    const ssize_t got = ReadSome(fd_, chunk, sizeof chunk);
    if (got <= 0) return false;
    kept_.append(chunk, static_cast<size_t>(got));
  }
}

ssize_t LineInput::ReadRaw(char* buffer, size_t size) {
  if (kept_.empty()) return ReadSome(fd_, buffer, size);
  const size_t taken = std::min(size, kept_.size());
  std::memcpy(buffer, kept_.data(), taken);
  kept_.erase(0, taken);
  return static_cast<ssize_t>(taken);
}

}  // namespace halvoren::bench
