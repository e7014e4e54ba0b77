#include "channel/channel_check.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvoren {
namespace {

using namespace std::string_view_literals;

struct PathCase {
  std::string control_dir;
  std::string recorded;
  bool accepted;
};

// The path tests CheckChannel makes before it looks at the file system: the recorded channel
// must be byte for byte the control directory joined with control.sock, and fit an address.
bool PathAccepted(const PathCase& c) {
  const std::string expected = ExpectedChannelPath(c.control_dir);
  return ChannelPathsMatch(c.recorded, expected) && FitsSocketAddress(expected, kSocketPathLimit);
}

TEST(ChannelPathTest, AcceptsOnlyTheExpectedPathWithinTheAddressLimit) {
  // A control directory whose channel path is exactly `length` bytes long.
  const auto dir_for_length = [](size_t length) { return '/' + std::string(length - 14, 'a'); };
  const PathCase kCases[] = {
      {"/run/user/7/x", "/run/user/7/x/control.sock", true},
      {"/run/user/7/x/", "/run/user/7/x/control.sock", true},
      {"/run/user/7/x///", "/run/user/7/x/control.sock", true},
      {".", "control.sock", true},
      {"/", "/control.sock", true},
      {"//", "//control.sock", true},
      {"/a/../b//c", "/a/../b//c/control.sock", true},
      // Nothing is normalised or folded: only the same bytes match.
      {"/run/x", "/run/X/control.sock", false},
      {"/run/x", "/run/x/control.sock/", false},
      {"/run/x", "/run/x//control.sock", false},
      {"/run/x", "/run/x/./control.sock", false},
      {".", "./control.sock", false},
      {"/run/x", "/run/x/control.soc", false},
      {"/run/x", std::string("/run/x/control.sock\0"sv), false},
      {"/run/x", "", false},
      // 103 bytes and the NUL fit the address; 104 do not, though Linux's field would take them.
      {dir_for_length(103), dir_for_length(103) + "/control.sock", true},
      {dir_for_length(104), dir_for_length(104) + "/control.sock", false},
      {dir_for_length(108), dir_for_length(108) + "/control.sock", false},
      {std::string("/run/\0x"sv), std::string("/run/\0x/control.sock"sv), false},
  };
  for (const PathCase& c : kCases) {
    EXPECT_EQ(PathAccepted(c), c.accepted)
        << "control dir: " << testing::PrintToString(c.control_dir)
        << " recorded: " << testing::PrintToString(c.recorded);
  }
}

TEST(ChannelPathTest, AnEmptyExpectedPathMatchesNothing) {
  EXPECT_FALSE(ChannelPathsMatch("", ""));
  EXPECT_FALSE(FitsSocketAddress("", kSocketPathLimit));
}

}  // namespace
}  // namespace halvoren
