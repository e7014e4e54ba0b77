#ifndef HALVOREN_BENCH_STATS_H_
#define HALVOREN_BENCH_STATS_H_

#include <vector>

namespace halvoren::bench {

// Returns the value below which `fraction` of the samples lie (nearest rank), or 0 for none.
double Percentile(std::vector<double> samples, double fraction);

double Median(const std::vector<double>& samples);

// Pairs the i-th sample of `a` with the i-th of `b` (taken in the same round, so under the
// same machine load) and returns the median of a/b, or 0 when there is no pair.
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b);

// Like MedianRatio, for a - b.
double MedianDifference(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_STATS_H_
