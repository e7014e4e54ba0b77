// The session machine walked through many seeded simulated sessions
// (support/session_simulation.h):
//   halvoren_session_sim [--seeds=N] [--first=S]  seeds S to S+N-1; fails at a broken invariant
//   halvoren_session_sim --seed=N [--verbose]     one seed, with its whole trace when verbose
//   halvoren_session_sim --survey [--seeds=N]     every seed, one line for each that fails
//   halvoren_session_sim --input=FILE [--verbose] the run a fuzz input of session_machine_fuzz
//   gives
// A failing seed is printed with the command that replays it and its trace.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/session_simulation.h"

namespace {

using halvoren::test_support::ByteChoices;
using halvoren::test_support::SeededChoices;
using halvoren::test_support::Simulate;
using halvoren::test_support::SimulationOutcome;

bool NumberAfter(std::string_view arg, std::string_view name, uint64_t& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

SimulationOutcome RunSeed(uint64_t seed, bool keep_trace) {
  SeededChoices choices(seed);
  return Simulate(choices, keep_trace);
}

void PrintFailure(const char* program, uint64_t seed) {
  const SimulationOutcome outcome = RunSeed(seed, true);
  std::printf("%s", outcome.trace.c_str());
  std::printf("seed %llu broke an invariant %s\nreplay: %s --seed=%llu --verbose\n",
              static_cast<unsigned long long>(seed), outcome.fault.c_str(), program,
              static_cast<unsigned long long>(seed));
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seeds = 2000;
  uint64_t first = 1;
  uint64_t one = 0;
  bool single = false;
  bool verbose = false;
  bool survey = false;
  std::string input;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--survey") {
      survey = true;
    } else if (arg.substr(0, 8) == "--input=") {
      input = std::string(arg.substr(8));
    } else if (NumberAfter(arg, "--seed=", one)) {
      single = true;
    } else if (!NumberAfter(arg, "--seeds=", seeds) && !NumberAfter(arg, "--first=", first)) {
      std::fprintf(stderr, "usage: %s [--seeds=N] [--first=S] [--survey] | --seed=N [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!input.empty()) {
    std::ifstream file(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    ByteChoices choices(bytes);
    const SimulationOutcome outcome = Simulate(choices, verbose);
    if (verbose) std::printf("%s", outcome.trace.c_str());
    std::printf("%s: %llu steps, %.3f s of virtual time: %s\n", input.c_str(),
                static_cast<unsigned long long>(outcome.steps), outcome.virtual_us / 1e6,
                outcome.fault.empty() ? "every invariant held" : outcome.fault.c_str());
    return outcome.fault.empty() ? 0 : 1;
  }
  if (single) {
    const SimulationOutcome outcome = RunSeed(one, verbose);
    if (verbose) std::printf("%s", outcome.trace.c_str());
    std::printf("seed %llu: %llu steps, %.3f s of virtual time: %s\n",
                static_cast<unsigned long long>(one),
                static_cast<unsigned long long>(outcome.steps), outcome.virtual_us / 1e6,
                outcome.fault.empty() ? "every invariant held" : outcome.fault.c_str());
    return outcome.fault.empty() ? 0 : 1;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t steps = 0;
  int64_t virtual_us = 0;
  uint64_t failures = 0;
  for (uint64_t seed = first; seed < first + seeds; ++seed) {
    const SimulationOutcome outcome = RunSeed(seed, false);
    steps += outcome.steps;
    virtual_us += outcome.virtual_us;
    if (!outcome.fault.empty() && survey) {
      ++failures;
      std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), outcome.fault.c_str());
    } else if (!outcome.fault.empty()) {
      PrintFailure(argv[0], seed);
      return 1;
    }
  }
  if (failures > 0) {
    std::printf("%llu of %llu seeds failed\n", static_cast<unsigned long long>(failures),
                static_cast<unsigned long long>(seeds));
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%llu seeds (%llu to %llu), %llu steps, %.0f s of virtual time, in %.1f s: every "
      "invariant held\n",
      static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first),
      static_cast<unsigned long long>(first + seeds - 1), static_cast<unsigned long long>(steps),
      virtual_us / 1e6, seconds);
  return 0;
}
