// The entry as a user meets it: switches, check mode and the failure report format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/version.h"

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

// The one switch that ends a run early: the release number, before anything is read or opened.
TEST(Entry, HalvorenVersionPrintsTheReleaseNumberBeforeAnythingElse) {
  const std::string kVersionLine =
      std::string(kProgramName) + " " + std::string(kReleaseVersion) + "\n";
  const std::map<std::string, std::optional<std::string>> kNoHome = {{"HOME", std::nullopt},
                                                                     {"TMPDIR", std::nullopt}};
  const struct {
    std::vector<std::string> args;
    std::function<void()> in_child;
    const std::string& out;
    int status;
  } kCases[] = {
      // No home, no control directory and no standard input are needed.
      {{"--halvoren-version"}, [] { ::close(0); }, kVersionLine, 0},
      // Before the control directory: a missing one is never noticed, in either mode.
      {{"--halvoren-check", "--halvoren-control-dir=/nonexistent", "--halvoren-version"},
       nullptr,
       kVersionLine,
       0},
      // Before the doctor too, which would read everything.
      {{"--halvoren-doctor", "--halvoren-version"}, nullptr, kVersionLine, 0},
      // A switch like the others: one dash will do, a value is ignored.
      {{"-halvoren-version=no", "--engine-run=run-7"}, nullptr, kVersionLine, 0},
      // Standard output closed: nothing to print on, and nothing opened in its place.
      {{"--halvoren-version"}, [] { ::close(1); }, "", 1},
  };
  for (const auto& c : kCases) {
    const ShimResult result = RunShim({.args = c.args, .env = kNoHome, .in_child = c.in_child});
    EXPECT_EQ(result.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(result.err, "") << testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args);
  }
}

// Every other switch is ignored, the usual ones of other programs included: the run goes on as
// without them (here to an empty control directory's report), with no usage text.
TEST(Entry, VersionAndHelpOfOtherProgramsAreIgnored) {
  const std::vector<std::string> kIgnored[] = {
      {"--version"}, {"--help"}, {"-h"}, {"-V"}, {"--halvoren-help"}, {"--", "--halvoren-version"},
  };
  for (const std::vector<std::string>& ignored : kIgnored) {
    for (const bool check : {false, true}) {
      std::vector<std::string> args = {"--halvoren-control-dir="};
      if (check) args.push_back("--halvoren-check");
      args.insert(args.end(), ignored.begin(), ignored.end());
      const ShimResult result = RunShim({.args = args});
      EXPECT_EQ(result.out, check ? kNotRunningReport : "") << testing::PrintToString(args);
      EXPECT_EQ(result.err, kNotRunningLine) << testing::PrintToString(args);
      EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
    }
  }
}

}  // namespace
}  // namespace halvoren::test_support
