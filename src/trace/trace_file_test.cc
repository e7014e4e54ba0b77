#include "trace/trace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/scoped_env.h"
#include "support/temp_dir.h"
#include "trace/trace_path.h"

namespace halvoren {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(TraceFile, IsMadeForTheUserAloneAndAppendedTo) {
  const TempDir dir;
  const std::string path = dir.File("trace.jsonl");
  {
    std::optional<TraceFile> file = TraceFile::Open(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Append("one\n"));
  }
  std::optional<TraceFile> again = TraceFile::Open(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Append("two\n"));
  EXPECT_EQ(ReadWholeFile(path), "one\ntwo\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Past the cap the file moves to PATH.1, replacing the older one, and a new file begins; two
// writers sharing the path follow it there and lose no line.
TEST(TraceFile, RotatesOnceFullEvenWhenShared) {
  const TempDir dir;
  const std::string path = dir.File("t.jsonl");
  std::optional<TraceFile> first = TraceFile::Open(path, 10);
  std::optional<TraceFile> second = TraceFile::Open(path, 10);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Append("aaaaaa\n"));
  EXPECT_TRUE(second->Append("bbbbbb\n"));  // 14 bytes: this one moves it
  EXPECT_EQ(ReadWholeFile(path + ".1"), "aaaaaa\nbbbbbb\n");
  EXPECT_EQ(ReadWholeFile(path), "");
  // The first writer's file is full: it finds the path on a new file and follows.
  EXPECT_TRUE(first->Append("cccccc\n"));
  EXPECT_TRUE(second->Append("dddddd\n"));
  EXPECT_EQ(ReadWholeFile(path + ".1"), "aaaaaa\nbbbbbb\ncccccc\n");
  EXPECT_EQ(ReadWholeFile(path), "dddddd\n");
  EXPECT_TRUE(first->Append("eeeeee\n"));
  EXPECT_EQ(ReadWholeFile(path + ".1"), "dddddd\neeeeee\n");
  EXPECT_EQ(ModeOf(path + ".1"), 0600u);
}

// The size is counted from the writer's own lines and asked of the file near the cap or every
// sixteenth of it: a writer whose file another moved follows it within that much of its own.
TEST(TraceFile, AWriterThatRarelyAsksTheSizeStillFollowsARotation) {
  const TempDir dir;
  const std::string path = dir.File("t.jsonl");
  std::optional<TraceFile> first = TraceFile::Open(path, 160);
  std::optional<TraceFile> second = TraceFile::Open(path, 160);
  ASSERT_TRUE(first && second);
  std::string seconds;
  for (int i = 0; i < 23; ++i) {
    EXPECT_TRUE(second->Append("bbbbbb\n"));
    seconds += "bbbbbb\n";
  }
  EXPECT_EQ(ReadWholeFile(path + ".1"), seconds);  // 161 bytes: moved
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(first->Append("aaaaaa\n"));
  EXPECT_EQ(ReadWholeFile(path + ".1"), seconds + "aaaaaa\naaaaaa\n");
  EXPECT_EQ(ReadWholeFile(path), "aaaaaa\n");
}

TEST(TraceFile, RefusesWhatIsNoRegularFileOfOurs) {
  const TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0700), 0);
  for (const char* name : {"fifo", "link", "dir", "missing/trace.jsonl"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(TraceFile::Open(dir.File(name)));
  }
  EXPECT_FALSE(std::ifstream(dir.File("elsewhere")).good());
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
  const std::string user_file = dir.File("passwd");
  std::ofstream(user_file) << "someone:x:" << ::geteuid() << ":0::/home/someone:/bin/sh\n";
  {
    const ScopedEnv state("XDG_STATE_HOME", nullptr);
    const ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(DefaultTracePath(user_file),
              "/home/someone/.local/state/halvoren-mcp-shim/trace.jsonl");
    EXPECT_EQ(DefaultTracePath(dir.File("no-such-file")), std::nullopt);
  }
}

TEST(TracePath, MissingDirectoriesAreMadeForTheUserAlone) {
  const TempDir dir;
  const std::string file = dir.File("state/halvoren-mcp-shim/trace.jsonl");
  EXPECT_TRUE(MakeTraceDirectories(file));
  EXPECT_EQ(ModeOf(dir.File("state")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("state/halvoren-mcp-shim")), 0700u);
  EXPECT_TRUE(TraceFile::Open(file));
}

}  // namespace
}  // namespace halvoren
