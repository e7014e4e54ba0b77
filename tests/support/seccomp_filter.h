// Real system call failures for a child process, without any seam in the shim: a seccomp filter
// installed between fork and exec makes one kernel call fail, and the shim meets the failure
// exactly as it would meet a real one.
#ifndef HALVOREN_TESTS_SUPPORT_SECCOMP_FILTER_H_
#define HALVOREN_TESTS_SUPPORT_SECCOMP_FILTER_H_

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace halvoren::test_support {

// Which calls fail: system call `number` whose argument `arg` (the first unless given), as an
// unsigned 32-bit value, equals `value` (with `or_above`: is at least `value`; with `any_bit`:
// shares a set bit with `value`). They fail with `error`.
struct SyscallFailure {
  long number;
  unsigned arg = 0;
  uint32_t value;
  bool or_above = false;
  bool any_bit = false;
  int error;
};

// A filter program that fails the calls described and allows every other.
std::vector<sock_filter> FailingFilter(const SyscallFailure& failure);

// Installs the program for the calling process and whatever it executes. Only system calls:
// safe between fork and exec. Ends the process with status 125 when the kernel refuses.
void InstallFilterOrDie(const std::vector<sock_filter>& program);

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_SECCOMP_FILTER_H_
