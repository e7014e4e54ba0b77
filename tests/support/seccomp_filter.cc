#include "support/seccomp_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace halvoren::test_support {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "add this machine's AUDIT_ARCH value"
#endif

// The low half of argument `arg`; seccomp_data stores arguments as 64-bit values in the
// machine's byte order.
uint32_t ArgLowOffset(unsigned arg) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + arg * sizeof(uint64_t) +
                               (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
}

}  // namespace

std::vector<sock_filter> FailingFilter(const SyscallFailure& failure) {
  const uint16_t compare = failure.any_bit ? BPF_JSET : failure.or_above ? BPF_JGE : BPF_JEQ;
  // Every jump that does not match goes to the last instruction, which allows the call.
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(failure.number), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLowOffset(failure.arg)),
      BPF_JUMP(BPF_JMP | compare | BPF_K, failure.value, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<uint32_t>(failure.error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

void InstallFilterOrDie(const std::vector<sock_filter>& program) {
  const sock_fprog fprog{.len = static_cast<unsigned short>(program.size()),
                         .filter = const_cast<sock_filter*>(program.data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    ::_exit(125);
  }
}

}  // namespace halvoren::test_support
