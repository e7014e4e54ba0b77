#include "switch_cost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fd_io.h"
#include "report.h"
#include "stats.h"
#include "watchdog.h"
#include "wire.h"
#include "workloads.h"

namespace halvoren::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kReadBytes = 256 * 1024;
// Untimed work on every route first, which also shows that each relay is up.
constexpr int kWarmUpCalls = 4;
constexpr int kWarmUpRoundTrips = 200;
// What the switch may cost: a fifth of the plain relay's throughput and of the time it adds to
// a round trip; and the shim stays small whatever size the messages are.
constexpr double kMinThroughputRatio = 0.8;
constexpr double kMaxAddedRoundTripRatio = 1.2;
constexpr int64_t kMaxPeakKib = 2048;

bool Fail(const SwitchFigures& figures, const char* what) {
  std::fprintf(stderr, "halvoren_bench: %s failed through %s\n", what, figures.route.name.c_str());
  return false;
}

// Reads as many bytes as `expected` holds and compares them with it.
bool ReceiveExactly(Link& link, std::string_view expected, char* buffer) {
  while (!expected.empty()) {
    const ssize_t got = link.input().ReadRaw(buffer, std::min(kReadBytes, expected.size()));
    if (got <= 0 || std::memcmp(buffer, expected.data(), static_cast<size_t>(got)) != 0) {
      return false;
    }
    expected.remove_prefix(static_cast<size_t>(got));
  }
  return true;
}

// Makes `count` tool calls one after the other, each answer checked whole; `body` is
// CallAnswerBody(text_bytes).
bool Calls(Link& link, int count, uint64_t text_bytes, std::string_view body, uint64_t& next_id,
           char* buffer) {
  for (int i = 0; i < count; ++i, ++next_id) {
    if (!WriteFully(link.out(), CallLine(next_id, text_bytes)) ||
        !ReceiveExactly(link, CallAnswerHead(std::to_string(next_id)), buffer) ||
        !ReceiveExactly(link, body, buffer)) {
      return false;
    }
  }
  return true;
}

// Calls `work` for every route, starting one route further on in each round.
template <typename Work>
bool InTurns(int round, std::vector<SwitchFigures>& figures, Work work) {
  for (size_t k = 0; k < figures.size(); ++k) {
    const size_t i = (static_cast<size_t>(round) + k) % figures.size();
    ArmWatchdog();
    if (!work(i)) return false;
  }
  return true;
}

std::string Figure(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

SwitchPart SwitchRoutes(std::string label, const std::vector<std::string>& switch_args,
                        const std::string& name, const std::string& shim,
                        const std::string& control_dir) {
  const std::string dir_switch = "--halvoren-control-dir=" + control_dir;
  SwitchPart part{.label = std::move(label), .figures = std::vector<SwitchFigures>(3)};
  std::vector<std::string> with_switch = {shim, dir_switch};
  with_switch.insert(with_switch.end(), switch_args.begin(), switch_args.end());
  part.figures[0].route = Route{name, {shim, dir_switch}};
  part.figures[1].route = Route{name + " " + part.label, std::move(with_switch)};
  part.figures[2].route = Route{"direct", {}};
  return part;
}

bool MeasureSwitch(const SwitchPlan& plan, const std::string& socket_path,
                   std::vector<SwitchFigures>& figures) {
  std::vector<Link> links;
  for (const SwitchFigures& route_figures : figures) {
    ArmWatchdog();
    std::optional<Link> link = Link::Open(route_figures.route, socket_path);
    if (!link) return Fail(route_figures, "starting");
    links.push_back(std::move(*link));
  }
  const std::string body = CallAnswerBody(plan.answer_text_bytes);
  const std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  uint64_t next_id = 1;
  std::vector<int64_t> nanos;
  for (size_t i = 0; i < links.size(); ++i) {
    ArmWatchdog();
    if (!RoundTrips(links[i], kWarmUpRoundTrips, next_id, nanos) ||
        !Calls(links[i], kWarmUpCalls, plan.answer_text_bytes, body, next_id, buffer.get())) {
      return Fail(figures[i], "warming up");
    }
  }
  for (int round = 0; round < plan.rounds; ++round) {
    const bool called = InTurns(round, figures, [&](size_t i) {
      const pid_t relay = links[i].pid();
      const int64_t cpu_before = relay > 0 ? ProcessCpuNanos(relay) : 0;
      const int64_t start = NowNanos();
      if (!Calls(links[i], plan.calls_per_round, plan.answer_text_bytes, body, next_id,
                 buffer.get())) {
        return Fail(figures[i], "tool calls");
      }
      const double seconds = static_cast<double>(NowNanos() - start) * 1e-9;
      if (relay > 0) figures[i].call_cpu_nanos += ProcessCpuNanos(relay) - cpu_before;
      const double mib = static_cast<double>(plan.calls_per_round) *
                         static_cast<double>(plan.answer_text_bytes) / kMiB;
      figures[i].call_mib_per_s.push_back(mib / seconds);
      return true;
    });
    const bool round_tripped =
        called && InTurns(round, figures, [&](size_t i) {
          nanos.clear();
          if (!RoundTrips(links[i], plan.round_trips_per_round, next_id, nanos)) {
            return Fail(figures[i], "round trips");
          }
          std::vector<double> micros;
          for (const int64_t sample : nanos) micros.push_back(static_cast<double>(sample) * 1e-3);
          figures[i].round_trip_us.insert(figures[i].round_trip_us.end(), micros.begin(),
                                          micros.end());
          figures[i].round_trip_median_us.push_back(Median(micros));
          return true;
        });
    if (!round_tripped) return false;
  }
  bool clean = true;
  for (size_t i = 0; i < links.size(); ++i) {
    if (links[i].pid() > 0) figures[i].peak_kib = PeakResidentKib(links[i].pid());
    ArmWatchdog();
    if (links[i].Leave() != 0) clean = Fail(figures[i], "ending");
  }
  DisarmWatchdog();
  return clean;
}

void PrintSwitchReport(const SwitchPlan& plan, const SwitchPart& part) {
  const std::vector<SwitchFigures>& figures = part.figures;
  const SwitchFigures& plain = figures[0];
  const SwitchFigures& with_switch = figures[1];
  const SwitchFigures& direct = figures[2];
  std::printf(
      "\n%s: MCP-shaped traffic, one message in flight, %d rounds per route of %d tool calls\n"
      "(%zu-byte requests, answers of %llu KiB of text) and %d round trips of about 110 bytes\n",
      part.label.c_str(), plan.rounds, plan.calls_per_round, kCallRequestBytes,
      static_cast<unsigned long long>(plan.answer_text_bytes >> 10), plan.round_trips_per_round);
  std::printf("%-36s %10s %9s %9s %9s %9s %9s\n", "route", "calls", "CPU", "rtt med", "rtt p99",
              "rtt added", "peak RSS");
  std::printf("%-36s %10s %9s %9s %9s %9s %9s\n", "", "MiB/s", "s/GiB", "us", "us", "us", "KiB");
  const double answered_gib = static_cast<double>(plan.rounds) * plan.calls_per_round *
                              static_cast<double>(plan.answer_text_bytes) / (1024.0 * kMiB);
  for (const SwitchFigures& f : figures) {
    const std::string cpu =
        f.route.direct()
            ? "-"
            : Figure("%.3f", static_cast<double>(f.call_cpu_nanos) * 1e-9 / answered_gib);
    std::printf("%-36s %10.0f %9s %9.1f %9.1f %9.1f %9s\n", f.route.name.c_str(),
                Median(f.call_mib_per_s), cpu.c_str(), Median(f.round_trip_us),
                Percentile(f.round_trip_us, 0.99),
                MedianDifference(f.round_trip_median_us, direct.round_trip_median_us),
                f.peak_kib >= 0 ? std::to_string(f.peak_kib).c_str() : "-");
  }

  // Each round's added time with the switch against the plain relay's in the same round.
  std::vector<double> added_with_switch;
  std::vector<double> added_plain;
  for (size_t i = 0; i < direct.round_trip_median_us.size(); ++i) {
    added_with_switch.push_back(with_switch.round_trip_median_us[i] -
                                direct.round_trip_median_us[i]);
    added_plain.push_back(plain.round_trip_median_us[i] - direct.round_trip_median_us[i]);
  }
  const double throughput = MedianRatio(with_switch.call_mib_per_s, plain.call_mib_per_s);
  const double added = MedianRatio(added_with_switch, added_plain);
  std::printf("\nTargets for %s, medians of round-by-round ratios\n",
              with_switch.route.name.c_str());
  PrintTarget(throughput >= kMinThroughputRatio,
              Figure("calls' throughput >= %.1fx the plain relay's", kMinThroughputRatio),
              Figure("%.2fx", throughput));
  PrintTarget(added <= kMaxAddedRoundTripRatio,
              Figure("added round trip <= %.1fx the plain relay's", kMaxAddedRoundTripRatio),
              Figure("%.2fx", added) + Figure(" (%.1f us", Median(added_with_switch)) +
                  Figure(" vs %.1f us)", Median(added_plain)));
  PrintTarget(with_switch.peak_kib >= 0 && with_switch.peak_kib < kMaxPeakKib,
              "peak resident memory < " + std::to_string(kMaxPeakKib) + " KiB",
              std::to_string(with_switch.peak_kib) + " KiB; plain relay " +
                  std::to_string(plain.peak_kib) + " KiB");
  std::fflush(stdout);
}

}  // namespace halvoren::bench
