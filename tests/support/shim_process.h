// Runs the built shim as a child process and collects what it writes.
#ifndef HALVOREN_TESTS_SUPPORT_SHIM_PROCESS_H_
#define HALVOREN_TESTS_SUPPORT_SHIM_PROCESS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::testing {

struct ShimRun {
  std::vector<std::string> args = {};
  // Environment changes over the test's own: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env = {};
  std::string stdin_bytes = {};
  // Leave standard input open (and empty) until the shim exits instead of closing it at once.
  bool keep_stdin_open = false;
  // Runs in the child between fork and exec (for closing descriptors, seccomp, setuid...).
  std::function<void()> in_child = {};
  std::string working_dir = {};
};

struct ShimResult {
  std::string out = {};
  std::string err = {};
  // The exit status, or 128 + the signal that ended the shim.
  int status = -1;
};

std::string ShimPath();

// Runs the shim to completion, feeding stdin_bytes and collecting stdout and stderr.
ShimResult RunShim(const ShimRun& run);

}  // namespace halvoren::testing

#endif  // HALVOREN_TESTS_SUPPORT_SHIM_PROCESS_H_
