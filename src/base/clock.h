#ifndef HALVOREN_BASE_CLOCK_H_
#define HALVOREN_BASE_CLOCK_H_

#include <cstdint>

namespace halvoren {

// The monotonic clock in microseconds: changes of the wall clock never move a deadline.
int64_t MonotonicMicros();

}  // namespace halvoren

#endif  // HALVOREN_BASE_CLOCK_H_
