#include "base/home_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

// The user file as the system keeps it: the first entry of the uid counts, comments and short
// lines are skipped, and an empty home field gives nothing.
TEST(HomeDirTest, UserFileHomeOfAUid) {
  const TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  const std::string user_file = tree.root() + "/passwd";
  const struct {
    std::string_view text;
    uid_t uid;
    std::optional<std::string> home;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\nann:x:1000:1000:Ann,,,:/home/ann:/bin/sh\n", 1000,
       "/home/ann"},
      {"ann:x:1000:1000::/first:/bin/sh\nann2:x:1000:1000::/second:/bin/sh", 1000, "/first"},
      {"#x:x:1000:0::/comment:/bin/sh\nbroken\nann:x:1000:0::/home/ann:/bin/sh\n", 1000,
       "/home/ann"},
      {"ann:x:10000:0::/home/ann:/bin/sh\n", 1000, std::nullopt},
      {"ann:x:1000:0:::/bin/sh\n", 1000, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FILE* file = std::fopen(user_file.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fwrite(c.text.data(), 1, c.text.size(), file);
    std::fclose(file);
    EXPECT_EQ(UserFileHomeDir(c.uid, user_file), c.home);
  }
  ::unlink(user_file.c_str());
  EXPECT_EQ(UserFileHomeDir(0, user_file), std::nullopt);
}

}  // namespace
}  // namespace halvoren
