#include "phases.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fd_io.h"
#include "launch.h"
#include "stats.h"
#include "syscall_count.h"
#include "watchdog.h"
#include "workloads.h"

namespace halvoren::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Untimed work on every route first, so that no route pays for first touches of its pages.
constexpr uint64_t kWarmUpBytes = 4 << 20;
constexpr int kWarmUpRoundTrips = 200;
constexpr int kWarmUpLaunches = 5;

const char* TransferName(Transfer transfer) {
  switch (transfer) {
    case kToBrowser:
      return "to browser";
    case kToClient:
      return "to client";
    case kEcho:
      return "echo";
    case kTransferCount:
      break;
  }
  return "?";
}

bool Fail(const RouteFigures& figures, const char* what) {
  std::fprintf(stderr, "halvoren_bench: %s failed through %s\n", what, figures.route.name.c_str());
  return false;
}

bool RunTransfer(Transfer transfer, const Plan& plan, Link& link, uint64_t bytes) {
  switch (transfer) {
    case kToBrowser:
      return SendPayload(link, bytes);
    case kToClient:
      return ReceivePayload(link, bytes);
    case kEcho:
      return EchoPayload(link, bytes, plan.echo_window);
    case kTransferCount:
      break;
  }
  return false;
}

// Opens every route and waits until each answers. Returns false after saying which failed.
bool OpenAll(const std::vector<RouteFigures>& figures, const std::string& socket_path,
             std::vector<Link>& links) {
  for (const RouteFigures& route_figures : figures) {
    ArmWatchdog();
    std::optional<Link> link = Link::Open(route_figures.route, socket_path);
    if (!link || !WaitReady(*link)) return Fail(route_figures, "starting");
    links.push_back(std::move(*link));
  }
  return true;
}

// Ends every link. Returns false when a relay did not end with status 0.
bool CloseAll(const std::vector<RouteFigures>& figures, std::vector<Link>& links) {
  bool clean = true;
  for (size_t i = 0; i < links.size(); ++i) {
    ArmWatchdog();
    if (links[i].Close() != 0) clean = Fail(figures[i], "ending");
  }
  DisarmWatchdog();
  return clean;
}

// Calls `work` for every route of every round, starting each round one route further on.
template <typename Work>
bool InTurns(int rounds, std::vector<RouteFigures>& figures, Work work) {
  const size_t count = figures.size();
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < count; ++k) {
      const size_t i = (static_cast<size_t>(round) + k) % count;
      ArmWatchdog();
      if (!work(i)) return false;
    }
  }
  DisarmWatchdog();
  return true;
}

std::string CallMix(const SyscallCounts& counts, double mib) {
  std::string mix;
  char piece[64];
  for (const auto& [name, count] : counts.by_name) {
    if (count <= 0) continue;
    std::snprintf(piece, sizeof piece, "%s%s %.1f", mix.empty() ? "" : " ", name.c_str(),
                  static_cast<double>(count) / mib);
    mix += piece;
  }
  return mix;
}

// Runs one perf-counted relay session doing `work`. Returns its counts, or nothing.
template <typename Work>
std::optional<SyscallCounts> CountedSession(const RouteFigures& figures,
                                            const std::string& socket_path,
                                            const std::vector<std::string>& wrapper,
                                            const std::string& output_file, Work work) {
  ArmWatchdog();
  std::optional<Link> link = Link::Open(figures.route, socket_path, wrapper);
  if (!link || !WaitReady(*link) || !work(*link) || link->Close() != 0) {
    Fail(figures, "a counted run");
    return std::nullopt;
  }
  DisarmWatchdog();
  std::optional<SyscallCounts> counts = ReadPerfCounts(output_file);
  if (!counts) Fail(figures, "reading perf's counts");
  return counts;
}

}  // namespace

bool MeasureTransfer(Transfer transfer, const Plan& plan, const std::string& socket_path,
                     std::vector<RouteFigures>& figures) {
  std::vector<Link> links;
  if (!OpenAll(figures, socket_path, links)) return false;
  for (size_t i = 0; i < links.size(); ++i) {
    if (!RunTransfer(transfer, plan, links[i], kWarmUpBytes)) {
      return Fail(figures[i], TransferName(transfer));
    }
  }
  const bool measured = InTurns(plan.transfer_rounds, figures, [&](size_t i) {
    Link& link = links[i];
    const bool relayed = !figures[i].route.direct();
    const int64_t cpu_before = relayed ? ProcessCpuNanos(link.pid()) : 0;
    const int64_t start = NowNanos();
    if (!RunTransfer(transfer, plan, link, plan.slice_bytes)) {
      return Fail(figures[i], TransferName(transfer));
    }
    const int64_t elapsed = NowNanos() - start;
    const int64_t cpu_after = relayed ? ProcessCpuNanos(link.pid()) : 0;
    figures[i].mib_per_s[transfer].push_back(static_cast<double>(plan.slice_bytes) / kMiB /
                                             (static_cast<double>(elapsed) * 1e-9));
    figures[i].cpu_nanos += cpu_after - cpu_before;
    figures[i].relayed_bytes += transfer == kEcho ? 2 * plan.slice_bytes : plan.slice_bytes;
    return true;
  });
  for (size_t i = 0; i < links.size(); ++i) {
    if (links[i].pid() > 0) {
      figures[i].peak_kib = std::max(figures[i].peak_kib, PeakResidentKib(links[i].pid()));
    }
  }
  return CloseAll(figures, links) && measured;
}

bool MeasureRoundTrips(const Plan& plan, const std::string& socket_path,
                       std::vector<RouteFigures>& figures) {
  std::vector<Link> links;
  if (!OpenAll(figures, socket_path, links)) return false;
  uint64_t next_id = 1;
  std::vector<int64_t> nanos;
  for (size_t i = 0; i < links.size(); ++i) {
    if (!RoundTrips(links[i], kWarmUpRoundTrips, next_id, nanos)) {
      return Fail(figures[i], "round trips");
    }
  }
  const bool measured = InTurns(plan.round_trip_rounds, figures, [&](size_t i) {
    nanos.clear();
    if (!RoundTrips(links[i], plan.round_trips_per_round, next_id, nanos)) {
      return Fail(figures[i], "round trips");
    }
    std::vector<double> micros;
    for (const int64_t sample : nanos) micros.push_back(static_cast<double>(sample) * 1e-3);
    figures[i].round_trip_us.insert(figures[i].round_trip_us.end(), micros.begin(), micros.end());
    figures[i].round_trip_median_us.push_back(Median(micros));
    return true;
  });
  return CloseAll(figures, links) && measured;
}

bool MeasureLaunches(const Plan& plan, const std::string& socket_path,
                     std::vector<RouteFigures>& figures) {
  for (RouteFigures& route_figures : figures) {
    for (int i = 0; i < kWarmUpLaunches; ++i) {
      ArmWatchdog();
      if (!TimeLaunch(route_figures.route, socket_path)) return Fail(route_figures, "a launch");
    }
  }
  return InTurns(plan.launch_rounds, figures, [&](size_t i) {
    const std::optional<LaunchTiming> timing = TimeLaunch(figures[i].route, socket_path);
    if (!timing) return Fail(figures[i], "a launch");
    figures[i].launch_ms.push_back(static_cast<double>(timing->first_answer_nanos) * 1e-6);
    figures[i].peak_kib = std::max(figures[i].peak_kib, timing->peak_kib);
    return true;
  });
}

bool MeasureCheckRuns(const Plan& plan, const std::string& control_dir,
                      std::vector<RouteFigures>& figures) {
  std::vector<RouteFigures*> runners;
  for (RouteFigures& route_figures : figures) {
    if (route_figures.is_shim || route_figures.is_floor) runners.push_back(&route_figures);
  }
  for (int round = -kWarmUpLaunches; round < plan.check_runs; ++round) {
    for (size_t k = 0; k < runners.size(); ++k) {
      const size_t turn = static_cast<size_t>(round + kWarmUpLaunches) + k;
      RouteFigures& runner = *runners[turn % runners.size()];
      const std::string& program = runner.route.command[0];
      ArmWatchdog();
      const std::optional<int64_t> nanos =
          runner.is_shim ? TimeCheckRun(program, control_dir) : TimeBareStart(program);
      if (!nanos) return Fail(runner, runner.is_shim ? "check mode" : "a bare start");
      if (round < 0) continue;
      (runner.is_shim ? runner.check_ms : runner.bare_start_ms)
          .push_back(static_cast<double>(*nanos) * 1e-6);
    }
  }
  DisarmWatchdog();
  return true;
}

bool CountSystemCalls(const Plan& plan, const std::string& socket_path, const std::string& perf,
                      const std::string& scratch_dir, std::vector<RouteFigures>& figures) {
  const std::string output_file = scratch_dir + "/perf-stat.csv";
  const std::vector<std::string> wrapper = PerfStatWrapper(perf, output_file);
  const double counted_mib = static_cast<double>(plan.counted_bytes) / kMiB;
  uint64_t next_id = 1;
  std::vector<int64_t> ignored;
  for (RouteFigures& route_figures : figures) {
    if (route_figures.route.direct()) continue;
    auto count = [&](auto work) {
      return CountedSession(route_figures, socket_path, wrapper, output_file, work);
    };
    const std::optional<SyscallCounts> base = count([](Link&) { return true; });
    if (!base) return false;
    for (int t = 0; t < kTransferCount; ++t) {
      const Transfer transfer = static_cast<Transfer>(t);
      const std::optional<SyscallCounts> counts =
          count([&](Link& link) { return RunTransfer(transfer, plan, link, plan.counted_bytes); });
      if (!counts) return false;
      const SyscallCounts work = Subtract(*counts, *base);
      const double relayed_mib = transfer == kEcho ? 2 * counted_mib : counted_mib;
      route_figures.calls_per_mib[t] = static_cast<double>(work.total) / relayed_mib;
      route_figures.call_mix[t] = CallMix(work, relayed_mib);
    }
    const std::optional<SyscallCounts> counts = count(
        [&](Link& link) { return RoundTrips(link, plan.counted_round_trips, next_id, ignored); });
    if (!counts) return false;
    route_figures.calls_per_round_trip = static_cast<double>(Subtract(*counts, *base).total) /
                                         static_cast<double>(plan.counted_round_trips);
  }
  return true;
}

}  // namespace halvoren::bench
