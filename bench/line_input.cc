#include "line_input.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "fd_io.h"
#include "stand_in/line_input.h"

namespace halvoren::bench {

bool LineInput::ReadLine(std::string& line) {
  return stand_in::ReadLineWithin(fd_, kept_, line, std::nullopt, kMaxLineBytes) ==
         stand_in::LineStatus::kLine;
}

ssize_t LineInput::ReadRaw(char* buffer, size_t size) {
  if (kept_.empty()) return ReadSome(fd_, buffer, size);
  const size_t taken = std::min(size, kept_.size());
  std::memcpy(buffer, kept_.data(), taken);
  kept_.erase(0, taken);
  return static_cast<ssize_t>(taken);
}

}  // namespace halvoren::bench
