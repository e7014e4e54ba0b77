#ifndef HALVOREN_BENCH_PHASES_H_
#define HALVOREN_BENCH_PHASES_H_

#include <string>
#include <vector>

#include "figures.h"

// The parts of one benchmark run. Each takes all routes in turns, one short slice of work per
// route at a time with the starting route rotating from round to round, so that a change in the
// machine's speed during the run falls on every route alike. Each returns false, after saying
// why on standard error, when a route failed or delivered wrong bytes.
namespace halvoren::bench {

// Bulk transfers through relays started (and known to be up) before the timed slices.
bool MeasureTransfer(Transfer transfer, const Plan& plan, const std::string& socket_path,
                     std::vector<RouteFigures>& figures);

// Small request/answer lines, one in flight.
bool MeasureRoundTrips(const Plan& plan, const std::string& socket_path,
                       std::vector<RouteFigures>& figures);

// Fresh starts, each timed to the first byte of the answer to one request.
bool MeasureLaunches(const Plan& plan, const std::string& socket_path,
                     std::vector<RouteFigures>& figures);

// Whole check-mode runs of each shim build against the browser publishing `control_dir`, and
// bare starts of the minimal relay's program.
bool MeasureCheckRuns(const Plan& plan, const std::string& control_dir,
                      std::vector<RouteFigures>& figures);

// System calls of each relay, counted by perf in separate runs of the same work, less those of
// a run that only starts, answers once and ends.
bool CountSystemCalls(const Plan& plan, const std::string& socket_path, const std::string& perf,
                      const std::string& scratch_dir, std::vector<RouteFigures>& figures);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_PHASES_H_
