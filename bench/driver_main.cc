// The client driver of the benchmark: runs the same work through each shim build, a minimal
// relay of the same design, socat with its default and with a 64 KiB buffer, and a direct
// connection, and MCP-shaped traffic through the first shim with and without
// --halvoren-reconnect and --halvoren-trace, and prints the figures.
// Usage: halvoren_bench --browser=PATH --shim=NAME=PATH [--shim=NAME=PATH ...]
//          [--min-relay=PATH] [--socat=PATH] [--stand-in=PATH] [--perf=PATH|--perf=] [--scale=X]
//          [--chart-data=PATH] [--samples=PATH] [--only=PART,...]
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_fd.h"
#include "fd_io.h"
#include "figures.h"
#include "line_input.h"
#include "link.h"
#include "phases.h"
#include "report.h"
#include "switch_cost.h"
#include "syscall_count.h"
#include "watchdog.h"

namespace halvoren::bench {
namespace {

constexpr uint64_t kMiBBytes = 1 << 20;

struct Options {
  std::string browser;
  std::vector<std::pair<std::string, std::string>> shims;
  std::string socat = "socat";
  std::string stand_in;
  std::string min_relay;
  std::string perf = "perf";
  double scale = 1.0;
  std::string chart_data;
  std::string samples;
  // Names of the parts to run (see kPhaseNames); all of them when empty.
  std::string only;

  bool Runs(std::string_view phase) const {
    if (only.empty()) return true;
    const std::string list = "," + only + ",";
    return list.find("," + std::string(phase) + ",") != std::string::npos;
  }
};

bool TakeValue(std::string_view argument, std::string_view name, std::string& value) {
  if (!argument.starts_with(name) || !argument.substr(name.size()).starts_with("=")) return false;
  value = std::string(argument.substr(name.size() + 1));
  return true;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string value;
    if (TakeValue(argument, "--browser", options.browser) ||
        TakeValue(argument, "--socat", options.socat) ||
        TakeValue(argument, "--stand-in", options.stand_in) ||
        TakeValue(argument, "--min-relay", options.min_relay) ||
        TakeValue(argument, "--perf", options.perf) ||
        TakeValue(argument, "--chart-data", options.chart_data) ||
        TakeValue(argument, "--samples", options.samples) ||
        TakeValue(argument, "--only", options.only)) {
      continue;
    }
    if (TakeValue(argument, "--shim", value) && value.find('=') != std::string::npos) {
      const size_t equals = value.find('=');
      options.shims.emplace_back(value.substr(0, equals), value.substr(equals + 1));
      continue;
    }
    if (TakeValue(argument, "--scale", value)) {
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), options.scale);
      if (error == std::errc() && end == value.data() + value.size() && options.scale > 0) {
        continue;
      }
    }
    std::fprintf(stderr, "halvoren_bench: unknown or malformed argument %s\n", argv[i]);
    return std::nullopt;
  }
  if (options.browser.empty() || options.shims.empty()) {
    std::fputs(
        "usage: halvoren_bench --browser=PATH --shim=NAME=PATH [--shim=NAME=PATH ...]\n"
        "         [--min-relay=PATH] [--socat=PATH] [--stand-in=PATH] [--perf=PATH|--perf=] "
        "[--scale=X]\n"
        "         [--chart-data=PATH] [--samples=PATH] [--only=PART,...]\n"
        "PART: to-browser to-client echo round-trips launches check reconnect trace calls\n",
        stderr);
    return std::nullopt;
  }
  return options;
}

int Scaled(double scale, int base, int at_least) {
  return std::max(at_least, static_cast<int>(base * scale + 0.5));
}

// The floors are the least the figures need: 128 MiB per transfer, 10,000 round trips and 200
// launches per route.
Plan MakePlan(double scale) {
  Plan plan;
  plan.slice_bytes = 16 * kMiBBytes;
  plan.transfer_rounds = Scaled(scale, 32, 8);
  plan.echo_window = 256 * 1024;
  plan.round_trip_rounds = 20;
  plan.round_trips_per_round = Scaled(scale, 1000, 500);
  plan.launch_rounds = Scaled(scale, 300, 200);
  plan.check_runs = Scaled(scale, 300, 200);
  plan.counted_bytes = 64 * kMiBBytes;
  plan.counted_round_trips = 5000;
  return plan;
}

// The floors: 8 rounds of 16 MiB of answers and 500 round trips per route.
SwitchPlan MakeSwitchPlan(double scale) {
  SwitchPlan plan;
  plan.rounds = Scaled(scale, 32, 8);
  plan.calls_per_round = 16;
  plan.answer_text_bytes = kMiBBytes;
  plan.round_trips_per_round = Scaled(scale, 1000, 500);
  return plan;
}

// A helper process the driver started: a browser that publishes a control directory.
struct Browser {
  std::string dir;
  pid_t pid = -1;
  ScopedFd stdin_end;
};

std::optional<std::string> MakeTempDir() {
  char pattern[] = "/tmp/hvbench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  return std::string(pattern);
}

// Starts `program --control-dir=DIR` in a new directory and waits for "ready DIR".
std::optional<Browser> StartBrowser(const std::string& program) {
  std::optional<std::string> dir = MakeTempDir();
  if (!dir) return std::nullopt;
  Browser browser{.dir = *dir, .pid = -1, .stdin_end = ScopedFd()};
  ScopedFd stdout_end;
  browser.pid = SpawnWithPipes({program, "--control-dir=" + *dir}, browser.stdin_end, &stdout_end);
  if (browser.pid < 0) return std::nullopt;
  StopWithWatchdog(browser.pid);
  ArmWatchdog();
  LineInput input(stdout_end.get());
  std::string line;
  const bool ready = input.ReadLine(line) && line == "ready " + *dir;
  DisarmWatchdog();
  if (!ready) {
    std::fprintf(stderr, "halvoren_bench: %s did not become ready\n", program.c_str());
    ::kill(browser.pid, SIGTERM);
    WaitExit(browser.pid);
    return std::nullopt;
  }
  return browser;
}

// Ends the browser (end of its input, then SIGTERM for one that does not read it) and removes
// its directory with whatever it and the runs left there.
void StopBrowser(Browser& browser) {
  browser.stdin_end.Reset();
  ::kill(browser.pid, SIGTERM);
  WaitExit(browser.pid);
  // The part "trace" has the shim write trace.jsonl here, which it moves to trace.jsonl.1 once
  // the file is full.
  for (const char* name : {"control.json", "control.token", "control.sock", "perf-stat.csv",
                           "trace.jsonl", "trace.jsonl.1"}) {
    ::unlink((browser.dir + "/" + name).c_str());
  }
  ::rmdir(browser.dir.c_str());
}

RouteFigures FiguresFor(std::string name, std::vector<std::string> command) {
  RouteFigures figures;
  figures.route = Route{std::move(name), std::move(command)};
  return figures;
}

std::vector<RouteFigures> MakeRoutes(const Options& options, const std::string& dir, Roles& roles) {
  const std::string socket_path = dir + "/control.sock";
  const std::string socat_address = "UNIX-CONNECT:" + socket_path;
  std::vector<RouteFigures> figures;
  for (const auto& [name, path] : options.shims) {
    figures.push_back(FiguresFor(name, {path, "--halvoren-control-dir=" + dir}));
    figures.back().is_shim = true;
  }
  roles.shim = 0;
  if (!options.min_relay.empty()) {
    roles.floor = figures.size();
    figures.push_back(FiguresFor("minimal relay", {options.min_relay, socket_path}));
    figures.back().is_floor = true;
  }
  roles.socat = figures.size();
  figures.push_back(FiguresFor("socat", {options.socat, "STDIO", socat_address}));
  roles.socat_big_buffer = figures.size();
  figures.push_back(
      FiguresFor("socat -b 65536", {options.socat, "-b", "65536", "STDIO", socat_address}));
  roles.direct = figures.size();
  figures.push_back(FiguresFor("direct", {}));
  return figures;
}

void Progress(const char* what) {
  static const int64_t start = NowNanos();
  std::fprintf(stderr, "[%6.1f s] %s\n", static_cast<double>(NowNanos() - start) * 1e-9, what);
}

bool RunPhases(const Options& options, const Plan& plan, const Browser& browser,
               std::vector<RouteFigures>& figures, const SwitchPlan& switch_plan,
               std::vector<SwitchPart>& switch_parts) {
  const std::string socket_path = browser.dir + "/control.sock";
  constexpr const char* kTransferParts[] = {"to-browser", "to-client", "echo"};
  for (int t = 0; t < kTransferCount; ++t) {
    if (!options.Runs(kTransferParts[t])) continue;
    Progress(kTransferParts[t]);
    if (!MeasureTransfer(static_cast<Transfer>(t), plan, socket_path, figures)) return false;
  }
  if (options.Runs("round-trips")) {
    Progress("round-trips");
    if (!MeasureRoundTrips(plan, socket_path, figures)) return false;
  }
  if (options.Runs("launches")) {
    Progress("launches");
    if (!MeasureLaunches(plan, socket_path, figures)) return false;
  }
  if (!options.stand_in.empty() && options.Runs("check")) {
    Progress("check mode against the stand-in");
    std::optional<Browser> stand_in = StartBrowser(options.stand_in);
    if (!stand_in) return false;
    const bool checked = MeasureCheckRuns(plan, stand_in->dir, figures);
    StopBrowser(*stand_in);
    if (!checked) return false;
  }
  const auto& [shim_name, shim] = options.shims[0];
  if (options.Runs("reconnect")) {
    Progress("reconnect: with and without the switch");
    switch_parts.push_back(SwitchRoutes("--halvoren-reconnect", {"--halvoren-reconnect"}, shim_name,
                                        shim, browser.dir));
    if (!MeasureSwitch(switch_plan, socket_path, switch_parts.back().figures)) return false;
  }
  if (options.Runs("trace")) {
    Progress("trace: with and without the switch");
    const std::string trace_switch = "--halvoren-trace=" + browser.dir + "/trace.jsonl";
    switch_parts.push_back(
        SwitchRoutes("--halvoren-trace", {trace_switch}, shim_name, shim, browser.dir));
    if (!MeasureSwitch(switch_plan, socket_path, switch_parts.back().figures)) return false;
  }
  if (options.perf.empty() || !options.Runs("calls")) return true;
  if (!PerfCanCount(options.perf, browser.dir + "/perf-stat.csv")) {
    std::fprintf(stderr, "halvoren_bench: %s cannot count syscall tracepoints; skipping counts\n",
                 options.perf.c_str());
    return true;
  }
  Progress("calls (perf stat)");
  return CountSystemCalls(plan, socket_path, options.perf, browser.dir, figures);
}

void PrintPlan(const Plan& plan, const std::vector<RouteFigures>& figures) {
  std::printf("Routes:");
  for (const RouteFigures& f : figures) std::printf(" [%s]", f.route.name.c_str());
  std::printf(
      "\nPer route: %d slices of %llu MiB per transfer direction and for echo "
      "(window %zu KiB), %d x %d round trips, %d launches, %d check runs;\n"
      "perf-counted runs of %llu MiB and %d round trips. Slices rotate among routes.\n",
      plan.transfer_rounds, static_cast<unsigned long long>(plan.slice_bytes >> 20),
      plan.echo_window >> 10, plan.round_trip_rounds, plan.round_trips_per_round,
      plan.launch_rounds, plan.check_runs,
      static_cast<unsigned long long>(plan.counted_bytes >> 20), plan.counted_round_trips);
}

int DriverMain(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) return 2;
  // A relay that went away must show up as a failed write, not end the driver.
  std::signal(SIGPIPE, SIG_IGN);
  Progress("starting the browser side");
  std::optional<Browser> browser = StartBrowser(options->browser);
  if (!browser) return 1;
  Roles roles;
  std::vector<RouteFigures> figures = MakeRoutes(*options, browser->dir, roles);
  Plan plan = MakePlan(options->scale);
  if (options->stand_in.empty()) plan.check_runs = 0;
  PrintPlan(plan, figures);
  const SwitchPlan switch_plan = MakeSwitchPlan(options->scale);
  std::vector<SwitchPart> switch_parts;
  const bool measured = RunPhases(*options, plan, *browser, figures, switch_plan, switch_parts);
  StopBrowser(*browser);
  if (!measured) return 1;
  Progress("done");
  PrintReport(figures, roles);
  for (const SwitchPart& part : switch_parts) PrintSwitchReport(switch_plan, part);
  if (!options->chart_data.empty() && !WriteChartData(options->chart_data, figures, roles)) {
    std::fprintf(stderr, "halvoren_bench: cannot write %s\n", options->chart_data.c_str());
    return 1;
  }
  if (!options->samples.empty() && !WriteSamples(options->samples, figures)) {
    std::fprintf(stderr, "halvoren_bench: cannot write %s\n", options->samples.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace halvoren::bench

int main(int argc, char** argv) { return halvoren::bench::DriverMain(argc, argv); }
