// The entry as a user meets it: switches, check mode and the failure report format.
#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

constexpr char kNotRunningLine[] =
    "halvoren_mcp_shim: The Halvoren browser is not running (no control.json).\n";
constexpr char kNotRunningReport[] =
    "{\"error\":\"BROWSER_NOT_RUNNING\",\"message\":\"The Halvoren browser is not running (no "
    "control.json).\",\"ok\":false}\n";

TEST(Entry, EmptyControlDirInRelayModeReportsNotRunning) {
  const ShimResult result = RunShim({.args = {"--halvoren-control-dir"}});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kNotRunningLine);
  EXPECT_EQ(result.status, 2);
}

TEST(Entry, EmptyControlDirInCheckModeAlsoWritesTheJsonReport) {
  const ShimResult result = RunShim({.args = {"--halvoren-check", "--halvoren-control-dir="}});
  EXPECT_EQ(result.out, kNotRunningReport);
  EXPECT_EQ(result.err, kNotRunningLine);
  EXPECT_EQ(result.status, 2);
}

}  // namespace
}  // namespace halvoren::test_support
