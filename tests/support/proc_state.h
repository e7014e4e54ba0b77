// What /proc tells about a running process.
#ifndef HALVOREN_TESTS_SUPPORT_PROC_STATE_H_
#define HALVOREN_TESTS_SUPPORT_PROC_STATE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_fd.h"

namespace halvoren::test_support {

// User plus system CPU time the process has used so far, in clock ticks; -1 when unknown.
long CpuTicks(pid_t pid);

// Whether the process sleeps in a write() to `fd`, waiting for the other end to take bytes.
bool BlockedInWrite(pid_t pid, int fd);

// Whether the process sleeps in a connect(), waiting for room in a listener's queue.
bool BlockedInConnect(pid_t pid);

// Whether the process sleeps in a poll() or ppoll(), waiting for a descriptor or its timeout.
bool BlockedInPoll(pid_t pid);

// The descriptor numbers the process holds open, in increasing order.
std::vector<int> OpenDescriptors(pid_t pid);

// Whether the process holds descriptor `fd` with close-on-exec set, as /proc shows its flags.
bool CloseOnExec(pid_t pid, int fd);

// A descriptor of this process for the same open file as descriptor `fd` of process `pid`, so
// that a test can look at a socket's options and flags; an empty holder when the kernel refuses.
ScopedFd CopyOfDescriptor(pid_t pid, int fd);
// What a look through the readable memory of a process found.
struct MemoryScan {
  // False when /proc/PID/mem could not be opened (ptrace is not allowed here).
  bool opened = false;
  // "start-end name" of each mapping that holds the bytes looked for.
  std::vector<std::string> holders;
  size_t bytes_read = 0;
  // Mappings larger than the limit (a sanitizer's shadow memory), left unread.
  int skipped = 0;
};

// Looks for `needle` in every readable mapping of the process (/proc/PID/maps and
// /proc/PID/mem) of at most `max_mapping_bytes`.
MemoryScan FindInMemory(pid_t pid, std::string_view needle, size_t max_mapping_bytes);

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_PROC_STATE_H_
