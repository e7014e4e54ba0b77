#include "syscall_count.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "link.h"

namespace halvoren::bench {
namespace {

constexpr std::string_view kTotalEvent = "raw_syscalls:sys_enter";
constexpr std::string_view kCallPrefix = "syscalls:sys_enter_";
// Every call either relay uses to wait, read or write; all others still count in the total.
constexpr const char* kLoopCalls[] = {"poll",     "ppoll",  "select",  "pselect6",
                                      "read",     "write",  "readv",   "writev",
                                      "recvfrom", "sendto", "recvmsg", "sendmsg"};

std::string EventList() {
  std::string events(kTotalEvent);
  for (const char* call : kLoopCalls) events += "," + std::string(kCallPrefix) + call;
  return events;
}

}  // namespace

std::vector<std::string> PerfStatWrapper(const std::string& perf, const std::string& output_file) {
  return {perf, "stat", "-x", ",", "-o", output_file, "-e", EventList(), "--"};
}

bool PerfCanCount(const std::string& perf, const std::string& scratch_file) {
  std::vector<std::string> command = PerfStatWrapper(perf, scratch_file);
  command.push_back("true");
  ScopedFd to_child;
  const pid_t pid = SpawnWithPipes(command, to_child, nullptr);
  if (pid < 0) return false;
  to_child.Reset();
  const std::optional<SyscallCounts> counts =
      WaitExit(pid) == 0 ? ReadPerfCounts(scratch_file) : std::nullopt;
  return counts && counts->total > 0;
}

std::optional<SyscallCounts> ReadPerfCounts(const std::string& output_file) {
  std::ifstream file(output_file);
  SyscallCounts counts;
  bool saw_total = false;
  std::string row;
  while (std::getline(file, row)) {
    if (row.empty() || row[0] == '#') continue;
    std::istringstream fields(row);
    std::string value;
    std::string unit;
    std::string event;
    if (!std::getline(fields, value, ',') || !std::getline(fields, unit, ',') ||
        !std::getline(fields, event, ',')) {
      continue;
    }
    // perf writes "<not counted>" or "<not supported>" where a number cannot be had.
    int64_t count = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (event == kTotalEvent) {
      counts.total = count;
      saw_total = true;
    } else if (std::string_view(event).starts_with(kCallPrefix)) {
      counts.by_name[event.substr(kCallPrefix.size())] = count;
    }
  }
  if (!saw_total) return std::nullopt;
  return counts;
}

SyscallCounts Subtract(const SyscallCounts& counts, const SyscallCounts& base) {
  SyscallCounts difference = counts;
  difference.total -= base.total;
  for (const auto& [name, count] : base.by_name) difference.by_name[name] -= count;
  return difference;
}

}  // namespace halvoren::bench
