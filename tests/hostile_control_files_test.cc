// Control files planted to stall or exhaust the shim: each must give its report at once. A shim
// that hangs instead dies of SIGALRM and the test sees that status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/fixtures.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

constexpr unsigned kHangLimitSeconds = 20;

constexpr std::string_view kNoControlJson =
    "halvoren_mcp_shim: The Halvoren browser is not running (no control.json).\n";
constexpr std::string_view kControlDamaged =
    "halvoren_mcp_shim: control.json is damaged. Restart the Halvoren browser.\n";
constexpr std::string_view kChannelMissing =
    "halvoren_mcp_shim: The browser channel is missing. Restart the Halvoren browser.\n";
constexpr std::string_view kTokenMissing =
    "halvoren_mcp_shim: control.token is missing. Restart the Halvoren browser.\n";

void Fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

void LinkToItself(const std::string& path) {
  ASSERT_EQ(::symlink(std::filesystem::path(path).filename().c_str(), path.c_str()), 0);
}

// A terabyte that takes no disk space: a reader that trusted the size, or read to the end,
// would never finish.
void HugeSparseFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
}

// A valid record for `dir` whose extra member holds arrays nested so that the deepest one is at
// `levels` (the record itself is level 1).
std::string NestedRecord(const TempDir& dir, int levels) {
  std::string record = RecordJson(dir.File("control.sock"), ::getpid());
  record.pop_back();
  record += ",\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  return record;
}

// What the other control files hold when the token is the hostile one: a valid record and a
// socket file, so that the run gets as far as the token.
void ValidUpToTheToken(const TempDir& dir) {
  WriteFile(dir.File("control.json"), RecordJson(dir.File("control.sock"), ::getpid()));
  const int stale = ListenUnix(dir.File("control.sock"));
  ASSERT_GE(stale, 0);
  ::close(stale);
}

struct HostileCase {
  std::string_view name;
  std::function<void(const TempDir&)> plant;
  std::string_view err;
  int status;
};

const HostileCase kCases[] = {
    {"control.json is a FIFO nobody writes to",
     [](const TempDir& d) { Fifo(d.File("control.json")); }, kNoControlJson, 2},
    {"control.json is a symbolic link to itself",
     [](const TempDir& d) { LinkToItself(d.File("control.json")); }, kNoControlJson, 2},
    {"control.json is a sparse terabyte",
     [](const TempDir& d) { HugeSparseFile(d.File("control.json")); }, kNoControlJson, 2},
    {"control.json nests 199 levels, the most that is read",
     [](const TempDir& d) { WriteFile(d.File("control.json"), NestedRecord(d, 199)); },
     kChannelMissing, 2},
    {"control.json nests 200 levels",
     [](const TempDir& d) { WriteFile(d.File("control.json"), NestedRecord(d, 200)); },
     kControlDamaged, 1},
    {"control.token is a directory",
     [](const TempDir& d) {
       ValidUpToTheToken(d);
       std::filesystem::create_directory(d.File("control.token"));
     },
     kTokenMissing, 2},
    {"control.token is a FIFO nobody writes to",
     [](const TempDir& d) {
       ValidUpToTheToken(d);
       Fifo(d.File("control.token"));
     },
     kTokenMissing, 2},
    {"control.token is a symbolic link to itself",
     [](const TempDir& d) {
       ValidUpToTheToken(d);
       LinkToItself(d.File("control.token"));
     },
     kTokenMissing, 2},
    {"control.token is a sparse terabyte",
     [](const TempDir& d) {
       ValidUpToTheToken(d);
       HugeSparseFile(d.File("control.token"));
     },
     kTokenMissing, 2},
};

TEST(HostileControlFilesTest, EachIsReportedAtOnce) {
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    c.plant(dir);
    const ShimResult result = RunShim({.args = {"--halvoren-control-dir=" + dir.path()},
                                       .in_child = [] { ::alarm(kHangLimitSeconds); }});
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, c.status);
  }
}

}  // namespace
}  // namespace halvoren::test_support
