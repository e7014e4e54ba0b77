#ifndef HALVOREN_BENCH_FIGURES_H_
#define HALVOREN_BENCH_FIGURES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link.h"

namespace halvoren::bench {

enum Transfer { kToBrowser, kToClient, kEcho, kTransferCount };

// How much of each kind of work one run does.
struct Plan {
  uint64_t slice_bytes = 0;
  int transfer_rounds = 0;
  size_t echo_window = 0;
  int round_trip_rounds = 0;
  int round_trips_per_round = 0;
  int launch_rounds = 0;
  int check_runs = 0;
  uint64_t counted_bytes = 0;
  int counted_round_trips = 0;
};

// Everything measured for one route. Per-round samples keep the order of the rounds, so that
// two routes pair up round by round.
struct RouteFigures {
  Route route;
  // Runs check mode too: one of the shim's builds.
  bool is_shim = false;
  // The minimal relay of the same design, the floor for the other relays.
  bool is_floor = false;

  std::vector<double> mib_per_s[kTransferCount];
  int64_t cpu_nanos = 0;
  // Bytes that crossed the relay during the timed slices; echoed bytes cross it twice.
  uint64_t relayed_bytes = 0;
  int64_t peak_kib = -1;

  std::vector<double> round_trip_us;
  std::vector<double> round_trip_median_us;

  std::vector<double> launch_ms;
  std::vector<double> check_ms;
  // The floor only: starting its program to do nothing at all, up to its exit.
  std::vector<double> bare_start_ms;

  std::optional<double> calls_per_mib[kTransferCount];
  std::optional<double> calls_per_round_trip;
  // The wait, read and write calls behind calls_per_mib, such as "poll 16.0 read 16.0".
  std::string call_mix[kTransferCount];
};

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_FIGURES_H_
