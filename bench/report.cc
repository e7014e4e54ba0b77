#include "report.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "stats.h"

namespace halvoren::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

std::string Number(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Optional(const std::optional<double>& value, const char* format) {
  return value ? Number(*value, format) : "-";
}

std::optional<double> CpuSecondsPerGib(const RouteFigures& figures) {
  if (figures.route.direct() || figures.relayed_bytes == 0) return std::nullopt;
  return static_cast<double>(figures.cpu_nanos) * 1e-9 /
         (static_cast<double>(figures.relayed_bytes) / kGiB);
}

double AddedRoundTrip(const RouteFigures& figures, const RouteFigures& direct) {
  return MedianDifference(figures.round_trip_median_us, direct.round_trip_median_us);
}

void PrintSpeedTable(const std::vector<RouteFigures>& figures, const RouteFigures& direct) {
  std::printf("%-14s %10s %10s %10s %9s %9s %9s %10s %10s\n", "route", "to browser", "to client",
              "echo", "rtt med", "rtt p99", "rtt added", "start-up", "start p99");
  std::printf("%-14s %10s %10s %10s %9s %9s %9s %10s %10s\n", "", "MiB/s", "MiB/s", "MiB/s", "us",
              "us", "us", "ms", "ms");
  for (const RouteFigures& f : figures) {
    std::printf("%-14s %10.0f %10.0f %10.0f %9.1f %9.1f %9.1f %10.3f %10.3f\n",
                f.route.name.c_str(), Median(f.mib_per_s[kToBrowser]),
                Median(f.mib_per_s[kToClient]), Median(f.mib_per_s[kEcho]), Median(f.round_trip_us),
                Percentile(f.round_trip_us, 0.99), AddedRoundTrip(f, direct), Median(f.launch_ms),
                Percentile(f.launch_ms, 0.99));
  }
}

void PrintCostTable(const std::vector<RouteFigures>& figures) {
  std::printf("\n%-14s %9s %9s %11s %11s %11s %9s\n", "route", "peak RSS", "CPU", "calls/MiB",
              "calls/MiB", "calls/MiB", "calls per");
  std::printf("%-14s %9s %9s %11s %11s %11s %9s\n", "", "KiB", "s/GiB", "to browser", "to client",
              "echo", "rtt");
  for (const RouteFigures& f : figures) {
    if (f.route.direct()) continue;
    std::printf("%-14s %9s %9s %11s %11s %11s %9s\n", f.route.name.c_str(),
                f.peak_kib >= 0 ? std::to_string(f.peak_kib).c_str() : "-",
                Optional(CpuSecondsPerGib(f), "%.3f").c_str(),
                Optional(f.calls_per_mib[kToBrowser], "%.1f").c_str(),
                Optional(f.calls_per_mib[kToClient], "%.1f").c_str(),
                Optional(f.calls_per_mib[kEcho], "%.1f").c_str(),
                Optional(f.calls_per_round_trip, "%.2f").c_str());
  }
  std::printf("\nCalls per MiB by name (to browser | to client)\n");
  for (const RouteFigures& f : figures) {
    if (f.route.direct() || f.call_mix[kToBrowser].empty()) continue;
    std::printf("  %-14s %s | %s\n", f.route.name.c_str(), f.call_mix[kToBrowser].c_str(),
                f.call_mix[kToClient].c_str());
  }
}

void PrintCheckRuns(const std::vector<RouteFigures>& figures) {
  for (const RouteFigures& f : figures) {
    if (!f.check_ms.empty()) {
      std::printf("check mode, %s against the stand-in: median %.3f ms, p99 %.3f ms, %zu runs\n",
                  f.route.name.c_str(), Median(f.check_ms), Percentile(f.check_ms, 0.99),
                  f.check_ms.size());
    }
    if (!f.bare_start_ms.empty()) {
      std::printf("bare start, %s doing nothing, start to exit: median %.3f ms, p99 %.3f ms\n",
                  f.route.name.c_str(), Median(f.bare_start_ms), Percentile(f.bare_start_ms, 0.99));
    }
  }
}

void PrintRatios(const std::vector<RouteFigures>& figures, const RouteFigures& shim) {
  std::printf("\nRatios of %s to each route, medians of round-by-round ratios in this run\n",
              shim.route.name.c_str());
  std::printf("%-14s %10s %10s %10s %10s %10s\n", "vs", "to browser", "to client", "echo",
              "start-up", "CPU/GiB");
  const std::optional<double> shim_cpu = CpuSecondsPerGib(shim);
  for (const RouteFigures& f : figures) {
    if (&f == &shim) continue;
    const std::optional<double> cpu = CpuSecondsPerGib(f);
    std::printf("%-14s %9.2fx %9.2fx %9.2fx %9s %9s\n", f.route.name.c_str(),
                MedianRatio(shim.mib_per_s[kToBrowser], f.mib_per_s[kToBrowser]),
                MedianRatio(shim.mib_per_s[kToClient], f.mib_per_s[kToClient]),
                MedianRatio(shim.mib_per_s[kEcho], f.mib_per_s[kEcho]),
                (Number(MedianRatio(shim.launch_ms, f.launch_ms), "%.2f") + "x").c_str(),
                shim_cpu && cpu ? (Number(*shim_cpu / *cpu, "%.2f") + "x").c_str() : "-");
  }
}

std::optional<bool> MetIf(bool measured, bool met) {
  return measured ? std::optional<bool>(met) : std::nullopt;
}

void PrintRatioTarget(const std::vector<double>& a, const std::vector<double>& b, double at_least,
                      const std::string& what) {
  const double ratio = MedianRatio(a, b);
  PrintTarget(MetIf(!a.empty() && !b.empty(), ratio >= at_least), what, Number(ratio, "%.2fx"));
}

// What the minimal relay reached for the same target, when the run has one.
std::string FloorNote(const std::optional<std::string>& floor_figure) {
  return floor_figure ? "; minimal relay " + *floor_figure : "";
}

void PrintTargets(const std::vector<RouteFigures>& figures, const Roles& roles) {
  const RouteFigures& shim = figures[roles.shim];
  const RouteFigures& socat = figures[roles.socat];
  const RouteFigures& socat_big = figures[roles.socat_big_buffer];
  const RouteFigures& direct = figures[roles.direct];
  const RouteFigures* floor = roles.floor ? &figures[*roles.floor] : nullptr;
  auto floor_figure = [&](auto figure) -> std::optional<std::string> {
    if (floor == nullptr) return std::nullopt;
    return figure(*floor);
  };
  std::printf("\nTargets for %s\n", shim.route.name.c_str());
  PrintRatioTarget(shim.mib_per_s[kToBrowser], socat.mib_per_s[kToBrowser], 2.0,
                   "to browser >= 2.0x " + socat.route.name);
  PrintRatioTarget(shim.mib_per_s[kToClient], socat.mib_per_s[kToClient], 1.7,
                   "to client >= 1.7x " + socat.route.name);
  PrintRatioTarget(shim.mib_per_s[kToBrowser], socat_big.mib_per_s[kToBrowser], 1.0,
                   "to browser >= 1.0x " + socat_big.route.name);
  PrintRatioTarget(shim.mib_per_s[kToClient], socat_big.mib_per_s[kToClient], 1.0,
                   "to client >= 1.0x " + socat_big.route.name);
  PrintRatioTarget(shim.mib_per_s[kEcho], socat_big.mib_per_s[kEcho], 1.0,
                   "echo >= 1.0x " + socat_big.route.name);
  const double shim_added = AddedRoundTrip(shim, direct);
  const double socat_added = AddedRoundTrip(socat, direct);
  PrintTarget(MetIf(!shim.round_trip_median_us.empty(), shim_added <= socat_added),
              "added round trip <= " + socat.route.name + "'s",
              Number(shim_added, "%.1f us vs ") + Number(socat_added, "%.1f us") +
                  FloorNote(floor_figure([&](const RouteFigures& f) {
                    return Number(AddedRoundTrip(f, direct), "%.1f us");
                  })));
  static constexpr const char* kNames[] = {"to browser", "to client", "echo"};
  for (int t = 0; t < kTransferCount; ++t) {
    const std::optional<double>& calls = shim.calls_per_mib[t];
    PrintTarget(MetIf(calls.has_value(), calls && *calls <= 55),
                std::string("about 50 calls per MiB, ") + kNames[t], Optional(calls, "%.1f"));
  }
  PrintTarget(MetIf(shim.calls_per_round_trip.has_value(),
                    shim.calls_per_round_trip && *shim.calls_per_round_trip <= 6.5),
              "6 calls per round trip", Optional(shim.calls_per_round_trip, "%.2f"));
  const double start_ratio = MedianRatio(shim.launch_ms, socat.launch_ms);
  PrintTarget(MetIf(!shim.launch_ms.empty(), start_ratio <= 0.25),
              "start-up <= 0.25x " + socat.route.name + "'s",
              Number(start_ratio, "%.2fx (") + Number(Median(shim.launch_ms), "%.3f ms vs ") +
                  Number(Median(socat.launch_ms), "%.3f ms)") +
                  FloorNote(floor_figure([&](const RouteFigures& f) {
                    return Number(MedianRatio(f.launch_ms, socat.launch_ms), "%.2fx");
                  })));
  const std::optional<double> shim_cpu = CpuSecondsPerGib(shim);
  const std::optional<double> socat_cpu = CpuSecondsPerGib(socat);
  const double cpu_ratio = shim_cpu && socat_cpu ? *shim_cpu / *socat_cpu : 0;
  PrintTarget(MetIf(shim_cpu && socat_cpu, cpu_ratio <= 0.5),
              "CPU per GiB <= 0.5x " + socat.route.name + "'s", Number(cpu_ratio, "%.2fx"));
  PrintTarget(
      MetIf(shim.peak_kib >= 0, shim.peak_kib <= 1024), "peak resident memory <= 1024 KiB",
      std::to_string(shim.peak_kib) + " KiB" + FloorNote(floor_figure([](const RouteFigures& f) {
        return std::to_string(f.peak_kib) + " KiB";
      })));
  const double check = Median(shim.check_ms);
  const std::string bare =
      floor != nullptr && !floor->bare_start_ms.empty()
          ? Number(Median(floor->bare_start_ms), "; a bare start alone %.3f ms")
          : "";
  PrintTarget(MetIf(!shim.check_ms.empty(), check < 2.0),
              "check mode against the stand-in < 2 ms median", Number(check, "%.3f ms") + bare);
}

}  // namespace

void PrintTarget(std::optional<bool> met, const std::string& what, const std::string& measured) {
  const char* verdict = !met ? "not run" : *met ? "met" : "NOT MET";
  std::printf("  %-8s %-52s %s\n", verdict, what.c_str(), met ? measured.c_str() : "");
}

void PrintReport(const std::vector<RouteFigures>& figures, const Roles& roles) {
  std::printf("\n");
  PrintSpeedTable(figures, figures[roles.direct]);
  PrintCostTable(figures);
  std::printf("\n");
  PrintCheckRuns(figures);
  PrintRatios(figures, figures[roles.shim]);
  PrintTargets(figures, roles);
  std::fflush(stdout);
}

bool WriteChartData(const std::string& path, const std::vector<RouteFigures>& figures,
                    const Roles& roles) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "route\tto_browser\tto_client\techo\trtt_added_us\tstartup_ms\n");
  for (const RouteFigures& f : figures) {
    std::fprintf(file, "%s\t%.1f\t%.1f\t%.1f\t%.2f\t%.4f\n", f.route.name.c_str(),
                 Median(f.mib_per_s[kToBrowser]), Median(f.mib_per_s[kToClient]),
                 Median(f.mib_per_s[kEcho]), AddedRoundTrip(f, figures[roles.direct]),
                 Median(f.launch_ms));
  }
  return std::fclose(file) == 0;
}

bool WriteSamples(const std::string& path, const std::vector<RouteFigures>& figures) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "what\troute\tround\tvalue\n");
  auto rows = [&](const char* what, const RouteFigures& f, const std::vector<double>& samples) {
    for (size_t i = 0; i < samples.size(); ++i) {
      std::fprintf(file, "%s\t%s\t%zu\t%.4f\n", what, f.route.name.c_str(), i, samples[i]);
    }
  };
  for (const RouteFigures& f : figures) {
    rows("to_browser_mib_s", f, f.mib_per_s[kToBrowser]);
    rows("to_client_mib_s", f, f.mib_per_s[kToClient]);
    rows("echo_mib_s", f, f.mib_per_s[kEcho]);
    rows("rtt_round_median_us", f, f.round_trip_median_us);
    rows("start_up_ms", f, f.launch_ms);
    rows("check_ms", f, f.check_ms);
    rows("bare_start_ms", f, f.bare_start_ms);
  }
  return std::fclose(file) == 0;
}

}  // namespace halvoren::bench
