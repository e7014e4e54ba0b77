#include "base/path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvoren {
namespace {

struct JoinCase {
  std::string_view directory;
  std::string_view expected;
};

TEST(JoinPathTest, JoinsByTextAlone) {
  const JoinCase kCases[] = {
      {"/home/ann/.local/share/halvoren-browser",
       "/home/ann/.local/share/halvoren-browser/control.json"},
      {"/run/x/", "/run/x/control.json"},
      {"/run/x//", "/run/x/control.json"},
      {"/run/user/7/x///", "/run/user/7/x/control.json"},
      {"/", "/control.json"},
      // Only the exact "//" keeps both slashes; longer runs shrink to the first character.
      {"//", "//control.json"},
      {"///", "/control.json"},
      {".", "control.json"},
      {"./", "./control.json"},
      {"./cfg", "./cfg/control.json"},
      {"a//b", "a//b/control.json"},
      {"a/./b/../c", "a/./b/../c/control.json"},
      {"/a/../b//c", "/a/../b//c/control.json"},
      {"cfg", "cfg/control.json"},
      {"", "control.json"},
  };
  for (const JoinCase& c : kCases) {
    EXPECT_EQ(JoinPath(c.directory, "control.json"), c.expected) << "directory: " << c.directory;
  }
}

struct DotDotCase {
  std::string_view path;
  bool has_dot_dot;
};

TEST(HasDotDotComponentTest, FindsOnlyExactDotDotComponents) {
  const DotDotCase kCases[] = {
      {"..", true},           {"../x", true},
      {"/..", true},          {"/srv/../srv/cfg", true},
      {"/home/ann/..", true}, {"/home/ann/../", true},
      {"a//..//b", true},     {"", false},
      {"/", false},           {".", false},
      {"...", false},         {"/srv/.../cfg", false},
      {"a..b", false},        {"..a/b", false},
      {"/x/a..", false},      {"./.hidden", false},
  };
  for (const DotDotCase& c : kCases) {
    EXPECT_EQ(HasDotDotComponent(c.path), c.has_dot_dot) << "path: " << c.path;
  }
}

}  // namespace
}  // namespace halvoren
