// The entry as a user meets it: switches, check mode and the failure report format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

constexpr char kNotRunningLine[] =
    "halvoren_mcp_shim: The Halvoren browser is not running (no control.json).\n";
constexpr char kNotRunningReport[] =
    "{\"error\":\"BROWSER_NOT_RUNNING\",\"message\":\"The Halvoren browser is not running (no "
    "control.json).\",\"ok\":false}\n";

struct EmptyDirCase {
  std::vector<std::string> args;
  const char* out;
};

// An empty control directory fails before anything is opened; check mode adds the JSON report.
TEST(Entry, EmptyControlDirReportsNotRunningInEitherMode) {
  const EmptyDirCase kCases[] = {
      {{"--halvoren-control-dir"}, ""},
      {{"--halvoren-check", "--halvoren-control-dir="}, kNotRunningReport},
  };
  for (const EmptyDirCase& c : kCases) {
    const ShimResult result = RunShim({.args = c.args});
    EXPECT_EQ(result.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(result.err, kNotRunningLine) << testing::PrintToString(c.args);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace halvoren::test_support
