#include "control/control_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

TEST(ChooseControlDirTest, SaysWhichRuleChose) {
  const struct {
    const char* home;
    const char* tmpdir;
    std::optional<std::string> switch_value;
    const char* path;
    ControlDirRule rule;
    const char* rule_name;
  } kCases[] = {
      {"/home/ann", "/var/tmp", std::string("/run/cfg"), "/run/cfg", ControlDirRule::kSwitch,
       "switch"},
      {"/home/ann", "/var/tmp", std::nullopt, "/home/ann/.local/share/halvoren-browser",
       ControlDirRule::kHome, "HOME"},
      {"", "/nonexistent-tmp", std::nullopt, "/nonexistent-tmp/.local/share/halvoren-browser",
       ControlDirRule::kTmpdir, "TMPDIR"},
      {nullptr, "", std::nullopt, "/tmp/.local/share/halvoren-browser", ControlDirRule::kTmp,
       "/tmp"},
  };
  for (const auto& c : kCases) {
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    // A user file that names no one: the defaults alone count.
    const ControlDirChoice choice = ChooseControlDir(c.switch_value, "/nonexistent/passwd");
    EXPECT_EQ(choice.path, c.path);
    EXPECT_EQ(choice.rule, c.rule) << c.path;
    EXPECT_EQ(ControlDirRuleName(choice.rule), c.rule_name);
    EXPECT_FALSE(choice.foreign_default_passed);
    // Without HOME the user file is asked, though it names no one here.
    EXPECT_EQ(choice.user_file_asked,
              c.rule == ControlDirRule::kTmpdir || c.rule == ControlDirRule::kTmp);
    EXPECT_EQ(choice.user_file_home, "");
  }
}

// Without HOME: a shared TMPDIR, where another user may have made the control directory first,
// and the home that a user file of the test's own names.
class WithoutHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvoren-choose-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    tmpdir_ = root_ + "/tmp";
    home_control_dir_ = root_ + "/home/.local/share/halvoren-browser";
    tmp_control_dir_ = tmpdir_ + "/.local/share/halvoren-browser";
    std::filesystem::create_directories(tmpdir_);
    std::filesystem::create_directories(home_control_dir_);
    std::ofstream(root_ + "/passwd")
        << "me:x:" << ::geteuid() << ":0::" << root_ << "/home:/bin/sh\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void Touch(const std::string& path) { std::ofstream(path) << "{}"; }
  ControlDirChoice Choose() const {
    const ScopedEnv home("HOME", nullptr);
    const ScopedEnv tmpdir("TMPDIR", tmpdir_.c_str());
    return ChooseControlDir(std::nullopt, root_ + "/passwd");
  }

  std::string root_;
  std::string tmpdir_;
  std::string home_control_dir_;
  std::string tmp_control_dir_;
};

TEST_F(WithoutHomeTest, TheUserFileHomeWhenTmpdirHoldsNoRecord) {
  std::filesystem::create_directories(tmp_control_dir_);
  Touch(home_control_dir_ + "/control.json");
  const ControlDirChoice choice = Choose();
  EXPECT_EQ(choice.path, home_control_dir_);
  EXPECT_EQ(ControlDirRuleName(choice.rule), "/etc/passwd home");
  EXPECT_FALSE(choice.foreign_default_passed);
  EXPECT_TRUE(choice.user_file_asked);
  EXPECT_EQ(choice.user_file_home, root_ + "/home");
}

TEST_F(WithoutHomeTest, TmpdirWhenNeitherHoldsARecord) {
  const ControlDirChoice choice = Choose();
  EXPECT_EQ(choice.path, tmp_control_dir_);
  EXPECT_EQ(choice.rule, ControlDirRule::kTmpdir);
  // Both places were looked in, and both are told.
  EXPECT_TRUE(choice.user_file_asked);
  EXPECT_EQ(choice.user_file_home, root_ + "/home");
}

TEST_F(WithoutHomeTest, OurOwnRecordUnderTmpdirComesFirst) {
  std::filesystem::create_directories(tmp_control_dir_);
  Touch(tmp_control_dir_ + "/control.json");
  Touch(home_control_dir_ + "/control.json");
  const ControlDirChoice choice = Choose();
  EXPECT_EQ(choice.path, tmp_control_dir_);
  EXPECT_EQ(choice.rule, ControlDirRule::kTmpdir);
  EXPECT_FALSE(choice.foreign_default_passed);
  EXPECT_FALSE(choice.user_file_asked);
}

// Only root can give a file to another user.
TEST_F(WithoutHomeTest, ARecordOfAnotherUserUnderTmpdirDoesNotHideTheHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 65534;
  const std::string record = tmp_control_dir_ + "/control.json";
  const std::string link_dir = tmpdir_ + "/linked";
  const struct {
    const char* name;
    bool dir_foreign;
    bool record_foreign;
    bool record_linked;  // control.json is a link, of the other user, to a record of ours
    // A directory on the way that is a link, of the other user, to a tree of ours with a record.
    const char* linked_on_the_way = nullptr;
  } kCases[] = {
      {"directory and record", true, true, false},
      {"directory alone", true, false, false},
      {"record alone", false, true, false},
      {"record a link", false, false, true},
      {".local a link", false, false, false, ".local"},
      {".local/share a link", false, false, false, ".local/share"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmpdir_ + "/.local");
    std::filesystem::remove_all(link_dir);
    if (c.linked_on_the_way != nullptr) {
      std::filesystem::create_directories(link_dir + "/.local/share/halvoren-browser");
      Touch(link_dir + "/.local/share/halvoren-browser/control.json");
      const std::filesystem::path on_the_way = tmpdir_ + "/" + c.linked_on_the_way;
      std::filesystem::create_directories(on_the_way.parent_path());
      std::filesystem::create_symlink(link_dir + "/" + c.linked_on_the_way, on_the_way);
      ASSERT_EQ(::lchown(on_the_way.c_str(), kOther, kOther), 0);
    } else if (c.record_linked) {
      std::filesystem::create_directories(tmp_control_dir_);
      std::filesystem::create_directories(link_dir);
      Touch(link_dir + "/control.json");
      std::filesystem::create_symlink(link_dir + "/control.json", record);
      ASSERT_EQ(::lchown(record.c_str(), kOther, kOther), 0);
    } else {
      std::filesystem::create_directories(tmp_control_dir_);
      Touch(record);
    }
    if (c.record_foreign) {
      ASSERT_EQ(::chown(record.c_str(), kOther, kOther), 0);
    }
    if (c.dir_foreign) {
      ASSERT_EQ(::chown(tmp_control_dir_.c_str(), kOther, kOther), 0);
    }

    ::unlink((home_control_dir_ + "/control.json").c_str());
    ControlDirChoice choice = Choose();
    // With nothing under the home, the directory found is still the one to report on.
    EXPECT_EQ(choice.path, tmp_control_dir_);
    EXPECT_EQ(choice.rule, ControlDirRule::kTmpdir);
    EXPECT_TRUE(choice.foreign_default_passed);

    Touch(home_control_dir_ + "/control.json");
    choice = Choose();
    EXPECT_EQ(choice.path, home_control_dir_);
    EXPECT_EQ(choice.rule, ControlDirRule::kUserFileHome);
    EXPECT_TRUE(choice.foreign_default_passed);
  }
}

TEST_F(WithoutHomeTest, HomeOrTheSwitchSkipTheSearch) {
  Touch(home_control_dir_ + "/control.json");
  const ScopedEnv tmpdir("TMPDIR", tmpdir_.c_str());
  {
    const ScopedEnv home("HOME", tmpdir_.c_str());
    EXPECT_EQ(ChooseControlDir(std::nullopt, root_ + "/passwd").path, tmp_control_dir_);
  }
  const ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(ChooseControlDir(tmp_control_dir_, root_ + "/passwd").rule, ControlDirRule::kSwitch);
}

}  // namespace
}  // namespace halvoren
