#ifndef HALVOREN_BENCH_BYTE_PATTERN_H_
#define HALVOREN_BENCH_BYTE_PATTERN_H_

#include <cstddef>
#include <cstdint>

namespace halvoren::bench {

// The longest piece PatternAt hands out in one go.
inline constexpr size_t kPatternSpan = 1 << 20;

// The benchmark's payload: a fixed stream of all byte values whose period is prime, so that no
// read or write size lines up with it and a lost, doubled or reordered chunk changes what
// arrives. Returns kPatternSpan contiguous bytes of the stream from `offset` on.
const char* PatternAt(uint64_t offset);

// Returns true when `data` equals the stream from `offset` on.
bool MatchesPattern(uint64_t offset, const char* data, size_t size);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_BYTE_PATTERN_H_
