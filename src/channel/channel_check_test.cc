#include "channel/channel_check.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvoren {
namespace {

using namespace std::string_view_literals;

struct ExpectedPathCase {
  std::string_view control_dir;
  std::string_view expected;
};

TEST(ExpectedChannelPathTest, JoinsControlSockOntoTheControlDirectory) {
  const ExpectedPathCase kCases[] = {
      {"/run/user/7/x", "/run/user/7/x/control.sock"},
      {"/run/user/7/x/", "/run/user/7/x/control.sock"},
      {"/run/user/7/x///", "/run/user/7/x/control.sock"},
      {".", "control.sock"},
      {"/", "/control.sock"},
      {"//", "//control.sock"},
      {"./cfg", "./cfg/control.sock"},
      {"/a/../b//c", "/a/../b//c/control.sock"},
      {"", "control.sock"},
  };
  for (const ExpectedPathCase& c : kCases) {
    EXPECT_EQ(ExpectedChannelPath(c.control_dir), c.expected) << "control dir: " << c.control_dir;
  }
}

struct MatchCase {
  std::string_view recorded;
  std::string_view expected;
  bool matches;
};

TEST(ChannelPathsMatchTest, MatchesOnlyTheSameBytes) {
  const MatchCase kCases[] = {
      {"/run/x/control.sock", "/run/x/control.sock", true},
      {"control.sock", "control.sock", true},
      {"", "", false},
      {"", "/run/x/control.sock", false},
      {"/run/x/control.sock", "", false},
      {"/run/X/control.sock", "/run/x/control.sock", false},
      {"/run/x/control.sock/", "/run/x/control.sock", false},
      {"/run/x//control.sock", "/run/x/control.sock", false},
      {"/run/x/./control.sock", "/run/x/control.sock", false},
      {"./control.sock", "control.sock", false},
      {"/run/x/control.soc", "/run/x/control.sock", false},
      {"/run/x/control.sock\0"sv, "/run/x/control.sock", false},
  };
  for (const MatchCase& c : kCases) {
    EXPECT_EQ(ChannelPathsMatch(c.recorded, c.expected), c.matches)
        << "recorded: " << testing::PrintToString(c.recorded) << " expected: " << c.expected;
  }
}

struct FitCase {
  std::string path;
  bool fits;
};

TEST(FitsSocketAddressTest, AllowsAtMost103BytesWithoutNul) {
  const FitCase kCases[] = {
      {"/" + std::string(102, 'a'), true},
      {"/" + std::string(103, 'a'), false},
      {"/" + std::string(106, 'a'), false},
      {"/" + std::string(107, 'a'), false},
      {"c", true},
      {"", false},
      {std::string("/run/\0x"sv), false},
      {std::string("\0"sv), false},
      {std::string(102, 'a') + '\0', false},
  };
  for (const FitCase& c : kCases) {
    EXPECT_EQ(FitsSocketAddress(c.path, kSocketPathLimit), c.fits)
        << c.path.size() << " bytes: " << testing::PrintToString(c.path);
  }
}

}  // namespace
}  // namespace halvoren
