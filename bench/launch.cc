#include "launch.h"

#include <string>
#include <vector>

#include "fd_io.h"
#include "wire.h"

namespace halvoren::bench {

std::optional<LaunchTiming> TimeLaunch(const Route& route, const std::string& socket_path) {
  const std::string request = RequestLine(1);
  const int64_t start = NowNanos();
  std::optional<Link> link = Link::Open(route, socket_path);
  if (!link || !WriteFully(link->out(), request)) return std::nullopt;
  char first = 0;
  if (link->input().ReadRaw(&first, 1) != 1) return std::nullopt;
  LaunchTiming timing{.first_answer_nanos = NowNanos() - start, .peak_kib = -1};
  std::string rest;
  if (!link->input().ReadLine(rest) || first + rest + "\n" != AnswerLine("1")) return std::nullopt;
  if (!route.direct()) timing.peak_kib = PeakResidentKib(link->pid());
  if (link->Close() != 0) return std::nullopt;
  return timing;
}

namespace {

// Starts `command` with its standard output on a pipe, reads that to its end and waits for the
// process. Returns the elapsed time and the exit status.
std::optional<int64_t> RunToEnd(const std::vector<std::string>& command, std::string& output,
                                int& status) {
  const int64_t start = NowNanos();
  ScopedFd to_child;
  ScopedFd from_child;
  const pid_t pid = SpawnWithPipes(command, to_child, &from_child);
  if (pid < 0) return std::nullopt;
  char chunk[4096];
  for (ssize_t got; (got = ReadSome(from_child.get(), chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<size_t>(got));
  }
  status = WaitExit(pid);
  return NowNanos() - start;
}

}  // namespace

std::optional<int64_t> TimeCheckRun(const std::string& shim, const std::string& control_dir) {
  std::string report;
  int status = -1;
  const std::optional<int64_t> elapsed =
      RunToEnd({shim, "--halvoren-check", "--halvoren-control-dir=" + control_dir}, report, status);
  if (status != 0 || report.find("\"ok\":true") == std::string::npos) return std::nullopt;
  return elapsed;
}

std::optional<int64_t> TimeBareStart(const std::string& program) {
  std::string ignored;
  int status = -1;
  const std::optional<int64_t> elapsed = RunToEnd({program}, ignored, status);
  if (status < 0) return std::nullopt;
  return elapsed;
}

}  // namespace halvoren::bench
