#include "control/control_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/scoped_env.h"

namespace halvoren {
namespace {

struct EnvCase {
  const char* home;    // nullptr: unset
  const char* tmpdir;  // nullptr: unset
  const char* expected;
};

TEST(DefaultControlDirTest, FollowsHomeThenTmpdirThenTmp) {
  const EnvCase kCases[] = {
      {nullptr, nullptr, "/tmp/.local/share/halvoren-browser"},
      {"", "", "/tmp/.local/share/halvoren-browser"},
      {"", "/var/tmp", "/var/tmp/.local/share/halvoren-browser"},
      {nullptr, "/var/tmp", "/var/tmp/.local/share/halvoren-browser"},
      {"/home/ann", "/var/tmp", "/home/ann/.local/share/halvoren-browser"},
      {"/home/ann/", nullptr, "/home/ann/.local/share/halvoren-browser"},
      {"/", nullptr, "/.local/share/halvoren-browser"},
      {".", nullptr, ".local/share/halvoren-browser"},
      {"rel/home", nullptr, "rel/home/.local/share/halvoren-browser"},
      // Without a ".." component nothing is resolved, not even a path that does not exist.
      {"/no/such/./home", nullptr, "/no/such/./home/.local/share/halvoren-browser"},
      {"/no/such/home", "/var/tmp", "/no/such/home/.local/share/halvoren-browser"},
  };
  for (const EnvCase& c : kCases) {
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(DefaultControlDir(), c.expected) << "HOME=" << (c.home ? c.home : "(unset)")
                                               << " TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(DefaultControlDirTest, EmptyWhenTheHomeDirectoryCannotBeFound) {
  const ScopedEnv home("HOME", "/no/such/dir/../home");
  EXPECT_EQ(DefaultControlDir(), "");
  EXPECT_EQ(ResolveControlDir(std::nullopt), "");
}

struct SwitchCase {
  std::optional<std::string> switch_value;
  const char* expected;
};

TEST(ResolveControlDirTest, SwitchReplacesTheDefaultEvenWhenEmpty) {
  const ScopedEnv home("HOME", "/home/ann");
  const SwitchCase kCases[] = {
      {std::nullopt, "/home/ann/.local/share/halvoren-browser"},
      {std::string(), ""},
      {std::string("."), "."},
      // The switch's value is raw: no trailing slash removed, no ".." resolved.
      {std::string("/srv/../srv/cfg/"), "/srv/../srv/cfg/"},
  };
  for (const SwitchCase& c : kCases) {
    EXPECT_EQ(ResolveControlDir(c.switch_value), c.expected)
        << "switch: " << c.switch_value.value_or("(absent)");
  }
}

TEST(ResolveControlDirTest, SwitchStillWinsWhenTheDefaultCannotBeFound) {
  const ScopedEnv home("HOME", "/no/such/dir/../x");
  EXPECT_EQ(ResolveControlDir(std::string("/run/cfg")), "/run/cfg");
}

}  // namespace
}  // namespace halvoren
