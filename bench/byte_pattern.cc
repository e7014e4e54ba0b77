#include "byte_pattern.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace halvoren::bench {
namespace {

constexpr size_t kPeriod = 65521;

const std::vector<char>& PatternBytes() {
  static const std::vector<char> bytes = [] {
    std::vector<char> made(kPeriod + kPatternSpan);
    uint32_t state = 0x9e3779b9u;
    for (size_t i = 0; i < kPeriod; ++i) {
      state = state * 1664525u + 1013904223u;
      made[i] = static_cast<char>(state >> 24);
    }
    for (size_t i = kPeriod; i < made.size(); ++i) made[i] = made[i - kPeriod];
    return made;
  }();
  return bytes;
}

}  // namespace

const char* PatternAt(uint64_t offset) { return PatternBytes().data() + offset % kPeriod; }

bool MatchesPattern(uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    const size_t piece = std::min(size, kPatternSpan);
    if (std::memcmp(PatternAt(offset), data, piece) != 0) return false;
    offset += piece;
    data += piece;
    size -= piece;
  }
  return true;
}

}  // namespace halvoren::bench
