#include "trace/trace_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/scoped_env.h"
#include "trace/trace_path.h"

namespace halvoren {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/halvoren-trace-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(TraceFile, IsMadeForTheUserAloneAndAppendedTo) {
  const TempDir dir;
  const std::string path = dir.Sub("trace.jsonl");
  {
    std::optional<TraceFile> file = TraceFile::Open(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Append("one\n"));
  }
  std::optional<TraceFile> again = TraceFile::Open(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Append("two\n"));
  EXPECT_EQ(Read(path), "one\ntwo\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Past the cap the file moves to PATH.1, replacing the older one, and a new file begins; two
// writers sharing the path follow it there and lose no line.
TEST(TraceFile, RotatesOnceFullEvenWhenShared) {
  const TempDir dir;
  const std::string path = dir.Sub("t.jsonl");
  std::optional<TraceFile> first = TraceFile::Open(path, 10);
  std::optional<TraceFile> second = TraceFile::Open(path, 10);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Append("aaaaaa\n"));
  EXPECT_TRUE(second->Append("bbbbbb\n"));  // 14 bytes: this one moves it
  EXPECT_EQ(Read(path + ".1"), "aaaaaa\nbbbbbb\n");
  EXPECT_EQ(Read(path), "");
  // The first writer's file is full: it finds the path on a new file and follows.
  EXPECT_TRUE(first->Append("cccccc\n"));
  EXPECT_TRUE(second->Append("dddddd\n"));
  EXPECT_EQ(Read(path + ".1"), "aaaaaa\nbbbbbb\ncccccc\n");
  EXPECT_EQ(Read(path), "dddddd\n");
  EXPECT_TRUE(first->Append("eeeeee\n"));
  EXPECT_EQ(Read(path + ".1"), "dddddd\neeeeee\n");
  EXPECT_EQ(ModeOf(path + ".1"), 0600u);
}

// The size is counted from the writer's own lines and asked of the file near the cap or every
// sixteenth of it: a writer whose file another moved follows it within that much of its own.
TEST(TraceFile, AWriterThatRarelyAsksTheSizeStillFollowsARotation) {
  const TempDir dir;
  const std::string path = dir.Sub("t.jsonl");
  std::optional<TraceFile> first = TraceFile::Open(path, 160);
  std::optional<TraceFile> second = TraceFile::Open(path, 160);
  ASSERT_TRUE(first && second);
  std::string seconds;
  for (int i = 0; i < 23; ++i) {
    EXPECT_TRUE(second->Append("bbbbbb\n"));
    seconds += "bbbbbb\n";
  }
  EXPECT_EQ(Read(path + ".1"), seconds);  // 161 bytes: moved
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(first->Append("aaaaaa\n"));
  EXPECT_EQ(Read(path + ".1"), seconds + "aaaaaa\naaaaaa\n");
  EXPECT_EQ(Read(path), "aaaaaa\n");
}

TEST(TraceFile, RefusesWhatIsNoRegularFileOfOurs) {
  const TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Sub("dir").c_str(), 0700), 0);
  for (const char* name : {"fifo", "link", "dir", "missing/trace.jsonl"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(TraceFile::Open(dir.Sub(name)));
  }
  EXPECT_FALSE(std::ifstream(dir.Sub("elsewhere")).good());
}

TEST(TracePath, PercentPIsTheProcessId) {
  EXPECT_EQ(ExpandTracePath("/t/trace-%p.jsonl", 4321), "/t/trace-4321.jsonl");
  EXPECT_EQ(ExpandTracePath("/t/%%p-%p%", 7), "/t/%p-7%");
}

// The state directory by the base directory rules; without HOME, the home of the user file, as
// for the control directory.
TEST(TracePath, DefaultIsInTheUsersStateDirectory) {
  const TempDir dir;
  {
    const ScopedEnv state("XDG_STATE_HOME", "/st");
    const ScopedEnv home("HOME", "/h");
    EXPECT_EQ(DefaultTracePath(), "/st/halvoren-mcp-shim/trace.jsonl");
  }
  {
    const ScopedEnv state("XDG_STATE_HOME", "relative");
    const ScopedEnv home("HOME", "/h");
    EXPECT_EQ(DefaultTracePath(), "/h/.local/state/halvoren-mcp-shim/trace.jsonl");
  }
  const std::string user_file = dir.Sub("passwd");
  std::ofstream(user_file) << "someone:x:" << ::geteuid() << ":0::/home/someone:/bin/sh\n";
  {
    const ScopedEnv state("XDG_STATE_HOME", nullptr);
    const ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(DefaultTracePath(user_file),
              "/home/someone/.local/state/halvoren-mcp-shim/trace.jsonl");
    EXPECT_EQ(DefaultTracePath(dir.Sub("no-such-file")), std::nullopt);
  }
}

TEST(TracePath, MissingDirectoriesAreMadeForTheUserAlone) {
  const TempDir dir;
  const std::string file = dir.Sub("state/halvoren-mcp-shim/trace.jsonl");
  EXPECT_TRUE(MakeTraceDirectories(file));
  EXPECT_EQ(ModeOf(dir.Sub("state")), 0700u);
  EXPECT_EQ(ModeOf(dir.Sub("state/halvoren-mcp-shim")), 0700u);
  EXPECT_TRUE(TraceFile::Open(file));
}

}  // namespace
}  // namespace halvoren
