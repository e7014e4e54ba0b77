#ifndef HALVOREN_BENCH_REPORT_H_
#define HALVOREN_BENCH_REPORT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"

namespace halvoren::bench {

// Where the routes the targets compare sit in the list of figures.
struct Roles {
  size_t shim = 0;
  size_t socat = 0;
  size_t socat_big_buffer = 0;
  size_t direct = 0;
  // The minimal relay, when the run has one.
  std::optional<size_t> floor;
};

// Prints one target's line: met, NOT MET, or, when `met` is empty because the part of the run that
// measures it did not run, "not run".
void PrintTarget(std::optional<bool> met, const std::string& what, const std::string& measured);

// Prints the tables, the ratios and the targets on standard output.
void PrintReport(const std::vector<RouteFigures>& figures, const Roles& roles);

// Writes one row per route of the medians the chart shows. Returns false when it cannot.
bool WriteChartData(const std::string& path, const std::vector<RouteFigures>& figures,
                    const Roles& roles);

// Writes every per-round sample, one per row: what, route, round, value. Returns false when it
// cannot.
bool WriteSamples(const std::string& path, const std::vector<RouteFigures>& figures);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_REPORT_H_
