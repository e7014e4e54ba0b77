#ifndef HALVOREN_BENCH_LAUNCH_H_
#define HALVOREN_BENCH_LAUNCH_H_

#include <cstdint>
#include <optional>
#include <string>

#include "link.h"

namespace halvoren::bench {

struct LaunchTiming {
  // From just before the relay is started to the first byte of the answer to one request.
  int64_t first_answer_nanos = 0;
  // The relay's peak resident set once that answer has arrived; -1 for a direct route.
  int64_t peak_kib = -1;
};

// Starts the route afresh, sends one request at once and times its answer. Returns nothing when
// the answer is wrong or the relay does not end cleanly afterwards.
std::optional<LaunchTiming> TimeLaunch(const Route& route, const std::string& socket_path);

// Runs the shim's check mode against the browser publishing `control_dir` and returns the time
// from the start to the end of the process, or nothing when the check did not pass.
std::optional<int64_t> TimeCheckRun(const std::string& shim, const std::string& control_dir);

// Starts `program` without arguments and returns the time until it has exited, or nothing when
// it could not be started or was killed: what a process start costs before any work.
std::optional<int64_t> TimeBareStart(const std::string& program);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_LAUNCH_H_
