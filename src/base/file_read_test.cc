#include "base/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "base/secret_buffer.h"

namespace halvoren {
namespace {

class ReadFileBoundedTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvoren-file-read-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = PathOf(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }

  std::string dir_;
};

// The lowest free descriptor number; it stays the same when nothing leaked.
int LowestFreeFd() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

struct CapCase {
  size_t size;
  size_t cap;
  bool accepted;
};

TEST_F(ReadFileBoundedTest, AcceptsUpToTheCapAndNotOneByteMore) {
  const CapCase kCases[] = {
      {65536, 65536, true}, {65537, 65536, false}, {4096, 4096, true}, {4097, 4096, false},
      {0, 4096, true},      {0, 0, true},          {1, 0, false},      {200000, 65536, false},
  };
  for (const CapCase& c : kCases) {
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string path = WriteFile("file", content);
    const std::optional<std::string> got = ReadFileBounded(path, c.cap);
    // Compared as a whole, so that a failure does not print a megabyte.
    EXPECT_TRUE(got == (c.accepted ? std::optional<std::string>(content) : std::nullopt))
        << c.size << " bytes, cap " << c.cap;
    // The same rule for a secret, read into a buffer with one byte of room past the cap.
    SecretBuffer secret(c.cap + 1);
    EXPECT_EQ(ReadFileBoundedInto(path, c.cap, secret), c.accepted)
        << c.size << " bytes, cap " << c.cap << ", into a secret buffer";
    if (c.accepted) {
      EXPECT_TRUE(secret.view() == content) << c.size << " bytes into a secret";
    }
  }
}

TEST_F(ReadFileBoundedTest, MissingFileOrDirectoryOrDeviceGivesNothing) {
  ASSERT_EQ(::mkdir(PathOf("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", PathOf("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("dir", PathOf("dir-link").c_str()), 0);
  const std::string kPaths[] = {
      PathOf("missing"),
      PathOf("dir"),
      PathOf("dangling"),
      PathOf("dir-link"),
      PathOf("missing/file"),
      "/dev/null",
      "",
  };
  const int free_fd = LowestFreeFd();
  SecretBuffer secret(65537);
  for (const std::string& path : kPaths) {
    EXPECT_EQ(ReadFileBounded(path, 65536), std::nullopt) << path;
    EXPECT_FALSE(ReadFileBoundedInto(path, 65536, secret)) << path;
  }
  EXPECT_EQ(LowestFreeFd(), free_fd) << "a descriptor was left open";
}

TEST_F(ReadFileBoundedTest, FifoWithoutWriterIsRefusedWithoutWaiting) {
  const std::string path = PathOf("control.json");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::future<std::optional<std::string>> read =
      std::async(std::launch::async, [&] { return ReadFileBounded(path, 65536); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open so that the test ends instead of hanging.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::close(writer);
    ADD_FAILURE() << "reading a FIFO with no writer blocked";
  }
  EXPECT_EQ(read.get(), std::nullopt);
}

TEST_F(ReadFileBoundedTest, DotDotComponentIsRefusedEvenWhenTheFileExists) {
  ASSERT_EQ(::mkdir(PathOf("cfg").c_str(), 0700), 0);
  WriteFile("cfg/control.json", "{}");
  ASSERT_EQ(ReadFileBounded(PathOf("cfg/control.json"), 65536), "{}");
  EXPECT_EQ(ReadFileBounded(PathOf("cfg/../cfg/control.json"), 65536), std::nullopt);
  EXPECT_EQ(ReadFileBounded(dir_ + "/../" + std::filesystem::path(dir_).filename().string() +
                                "/cfg/control.json",
                            65536),
            std::nullopt);
}

TEST_F(ReadFileBoundedTest, SymlinkToRegularFileIsRead) {
  WriteFile("target", "abc\n");
  ASSERT_EQ(::symlink("target", PathOf("link").c_str()), 0);
  ASSERT_EQ(::symlink("link", PathOf("link-to-link").c_str()), 0);
  EXPECT_EQ(ReadFileBounded(PathOf("link"), 4096), "abc\n");
  EXPECT_EQ(ReadFileBounded(PathOf("link-to-link"), 4096), "abc\n");
}

TEST_F(ReadFileBoundedTest, FileWithoutReadPermissionGivesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
  const std::string path = WriteFile("locked", "secret");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(ReadFileBounded(path, 4096), std::nullopt);
}

TEST_F(ReadFileBoundedTest, HugeSparseFileIsRefused) {
  const std::string path = WriteFile("huge", "");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  const int free_fd = LowestFreeFd();
  EXPECT_EQ(ReadFileBounded(path, 65536), std::nullopt);
  EXPECT_EQ(LowestFreeFd(), free_fd) << "a descriptor was left open";
}

}  // namespace
}  // namespace halvoren
