#ifndef HALVOREN_BASE_EINTR_H_
#define HALVOREN_BASE_EINTR_H_

#include <cerrno>

namespace halvoren {

// Repeats a system call for as long as a signal interrupts it, so that the callers show
// only their own logic. Not for close(), whose interruption already closed the descriptor.
template <typename Call>
auto HandleEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace halvoren

#endif  // HALVOREN_BASE_EINTR_H_
