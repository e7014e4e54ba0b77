// The session machine in a simulated session whose every choice is read from the fuzz input
// (tests/support/session_simulation.h): the client, the browser and the invariants of the
// seeded simulation that `make test` runs, walked where coverage leads instead of where seeds
// fall. A broken invariant is printed and aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fuzz_checks.h"
#include "support/session_simulation.h"

namespace halvoren::fuzz {
namespace {

// Each draw takes a byte or a few; a longer input only makes a longer session, and the run's
// cost grows with it.
constexpr size_t kMaxInputBytes = 65536;

void FuzzOne(std::string_view bytes) {
  test_support::ByteChoices choices(bytes.substr(0, kMaxInputBytes));
  const test_support::SimulationOutcome outcome = test_support::Simulate(choices, false);
  if (!outcome.fault.empty()) {
    // The same input once more, for the trace of its events and actions.
    test_support::ByteChoices again(bytes.substr(0, kMaxInputBytes));
    std::fprintf(stderr, "%s%s\n", test_support::Simulate(again, true).trace.c_str(),
                 outcome.fault.c_str());
  }
  FUZZ_REQUIRE(outcome.fault.empty());
}

}  // namespace
}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvoren::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
