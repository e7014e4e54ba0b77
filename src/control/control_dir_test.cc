#include "control/control_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace halvoren {
namespace {

// Sets or unsets one environment variable for the life of the holder, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under /tmp, removed with its "home" subdirectory afterwards.
class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/halvoren-control-dir-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) root_ = pattern;
    home_ = root_ + "/home";
    ::mkdir(home_.c_str(), 0700);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    ::rmdir(home_.c_str());
    ::rmdir(root_.c_str());
  }
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }

 private:
  std::string root_;
  std::string home_;
};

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

TEST(HomeDirTest, MakesADotDotHomeCanonical) {
  const TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  char canonical_home[PATH_MAX];
  ASSERT_NE(::realpath(tree.home().c_str(), canonical_home), nullptr);
  const std::string dotted = tree.home() + "/../home";
  const ScopedEnv home("HOME", dotted.c_str());
  EXPECT_EQ(HomeDir(), std::string(canonical_home));
  EXPECT_EQ(DefaultControlDir(), std::string(canonical_home) + "/.local/share/halvoren-browser");
}

TEST(HomeDirTest, DotDotInTmpdirIsResolvedToo) {
  const TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  char canonical_home[PATH_MAX];
  ASSERT_NE(::realpath(tree.home().c_str(), canonical_home), nullptr);
  const std::string dotted = tree.root() + "/home/../home/";
  const ScopedEnv home("HOME", "");
  const ScopedEnv tmpdir("TMPDIR", dotted.c_str());
  EXPECT_EQ(HomeDir(), std::string(canonical_home));
}

TEST(HomeDirTest, UnresolvableDotDotHomeGivesNothing) {
  const TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  const std::string dangling = tree.root() + "/missing/../home";
  const ScopedEnv home("HOME", dangling.c_str());
  EXPECT_EQ(HomeDir(), std::nullopt);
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
