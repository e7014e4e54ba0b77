// What /proc tells about a running process.
#ifndef HALVOREN_TESTS_SUPPORT_PROC_STATE_H_
#define HALVOREN_TESTS_SUPPORT_PROC_STATE_H_

#include <sys/types.h>

#include <vector>

namespace halvoren::test_support {

// User plus system CPU time the process has used so far, in clock ticks; -1 when unknown.
long CpuTicks(pid_t pid);

// Whether the process sleeps in a write() to `fd`, waiting for the other end to take bytes.
bool BlockedInWrite(pid_t pid, int fd);

// The descriptor numbers the process holds open, in increasing order.
std::vector<int> OpenDescriptors(pid_t pid);

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_PROC_STATE_H_
