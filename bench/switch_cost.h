#ifndef HALVOREN_BENCH_SWITCH_COST_H_
#define HALVOREN_BENCH_SWITCH_COST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "link.h"

// What a switch that makes the shim read every message costs, where the plain relay only copies
// bytes: --halvoren-reconnect, to keep the session through a restart of the browser, and
// --halvoren-trace, to write a span per request. Each part runs the same MCP-shaped traffic
// through the shim with and without its switch, and with no relay.
namespace halvoren::bench {

struct SwitchPlan {
  int rounds = 0;
  // Tool calls per route and round, one in flight, each a request of about a KiB answered with
  // `answer_text_bytes` of text.
  int calls_per_round = 0;
  uint64_t answer_text_bytes = 0;
  // Small request/answer round trips per route and round, one in flight.
  int round_trips_per_round = 0;
};

struct SwitchFigures {
  Route route;
  // Answer bytes per second of each round's calls, in MiB/s, and the relay's CPU time over all
  // of them.
  std::vector<double> call_mib_per_s;
  int64_t call_cpu_nanos = 0;
  // Each round's median round trip, and every round trip, in microseconds.
  std::vector<double> round_trip_median_us;
  std::vector<double> round_trip_us;
  int64_t peak_kib = -1;
};

// One part: the switch as the report names it, and its routes' figures.
struct SwitchPart {
  std::string label;
  std::vector<SwitchFigures> figures;
};

// The three routes: `shim` as it is, `shim` with `switch_args`, and the client on the socket
// itself.
SwitchPart SwitchRoutes(std::string label, const std::vector<std::string>& switch_args,
                        const std::string& name, const std::string& shim,
                        const std::string& control_dir);

// Runs the plan on every route in turns, starting each round one route further on. Returns
// false, after saying why on standard error, when a route failed or delivered wrong bytes.
bool MeasureSwitch(const SwitchPlan& plan, const std::string& socket_path,
                   std::vector<SwitchFigures>& figures);

// Prints the figures, the ratios of the switch's route to the plain one and its targets.
void PrintSwitchReport(const SwitchPlan& plan, const SwitchPart& part);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_SWITCH_COST_H_
