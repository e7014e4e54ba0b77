#ifndef HALVOREN_BENCH_SYSCALL_COUNT_H_
#define HALVOREN_BENCH_SYSCALL_COUNT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::bench {

struct SyscallCounts {
  int64_t total = 0;
  // The calls a relay's loop is made of, by name ("poll", "read", ...).
  std::map<std::string, int64_t> by_name;
};

// Returns the command to put in front of a relay so that `perf` counts its system calls into
// `output_file`. Counting tracepoints costs far less than tracing each call, so the relay's
// read sizes, and with them its call counts, stay as they are without it.
std::vector<std::string> PerfStatWrapper(const std::string& perf, const std::string& output_file);

// Returns true when `perf` can count the tracepoints PerfStatWrapper asks for.
bool PerfCanCount(const std::string& perf, const std::string& scratch_file);

// Reads what PerfStatWrapper's perf wrote. Returns nothing when the file is not complete.
std::optional<SyscallCounts> ReadPerfCounts(const std::string& output_file);

// Returns counts minus base, name by name.
SyscallCounts Subtract(const SyscallCounts& counts, const SyscallCounts& base);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_SYSCALL_COUNT_H_
