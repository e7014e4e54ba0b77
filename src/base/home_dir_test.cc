#include "base/home_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include "base/scoped_env.h"

namespace halvoren {
namespace {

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

TEST(HomeDirTest, MakesADotDotHomeCanonical) {
  const TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  char canonical_home[PATH_MAX];
  ASSERT_NE(::realpath(tree.home().c_str(), canonical_home), nullptr);
  const std::string dotted = tree.home() + "/../home";
  const ScopedEnv home("HOME", dotted.c_str());
  EXPECT_EQ(HomeDir(), std::string(canonical_home));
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
}

}  // namespace
}  // namespace halvoren
