#include "base/secret_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace halvoren {
namespace {

// Whether the first `count` bytes of the buffer's memory are all zero.
bool ZeroedUpTo(const SecretBuffer& buffer, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (buffer.data()[i] != '\0') return false;
  }
  return true;
}

TEST(SecretBufferTest, AppendsWhatFitsAndDropsWhatDoesNot) {
  SecretBuffer buffer(8);
  buffer += "abc";
  buffer += 'd';
  EXPECT_EQ(buffer.view(), "abcd");
  EXPECT_FALSE(buffer.overflowed());
  buffer += "efghi";  // one byte too many: nothing of it goes in
  EXPECT_EQ(buffer.view(), "abcd");
  EXPECT_TRUE(buffer.overflowed());
  buffer.append("efgh");
  EXPECT_EQ(buffer.view(), "abcdefgh");
  EXPECT_EQ(buffer.capacity(), 8U);
}

TEST(SecretBufferTest, WipeClearsEveryByteEverWrittenNotOnlyTheCurrentOnes) {
  SecretBuffer buffer(64);
  buffer += "a long secret of thirty-two byte";
  buffer.KeepOnly(buffer.view().substr(2, 4));  // "long", the rest wiped at once
  EXPECT_EQ(buffer.view(), "long");
  for (size_t i = 4; i < 32; ++i) EXPECT_EQ(buffer.data()[i], '\0') << "byte " << i;
  buffer.Wipe();
  EXPECT_EQ(buffer.size(), 0U);
  EXPECT_TRUE(ZeroedUpTo(buffer, 32));
}

TEST(SecretBufferTest, KeepOnlyTakesAnyPartOfTheContent) {
  const struct {
    size_t offset;
    size_t length;
    std::string_view kept;
  } kCases[] = {{0, 7, "  tok \n"}, {2, 3, "tok"}, {0, 0, ""}, {7, 0, ""}, {5, 2, " \n"}};
  for (const auto& c : kCases) {
    SecretBuffer buffer(16);
    buffer += "  tok \n";
    buffer.KeepOnly(buffer.view().substr(c.offset, c.length));
    EXPECT_EQ(buffer.view(), c.kept) << c.offset << "+" << c.length;
    for (size_t i = c.length; i < 7; ++i) EXPECT_EQ(buffer.data()[i], '\0') << "byte " << i;
  }
}

TEST(SecretBufferTest, ReadsLandInTheFreeRoomAndCount) {
  SecretBuffer buffer(6);
  buffer += "ab";
  ASSERT_EQ(buffer.free_bytes(), 4U);
  buffer.free_space()[0] = 'c';
  buffer.free_space()[1] = 'd';
  buffer.Commit(2);
  EXPECT_EQ(buffer.view(), "abcd");
  buffer.Wipe();
  EXPECT_TRUE(ZeroedUpTo(buffer, 4));
  EXPECT_EQ(buffer.free_bytes(), 6U);
}

TEST(SecretBufferTest, MovingHandsOverTheBytesWithoutCopyingThem) {
  SecretBuffer from(16);
  from += "secret";
  const char* const bytes = from.data();
  SecretBuffer to(std::move(from));
  EXPECT_EQ(to.data(), bytes);
  EXPECT_EQ(to.view(), "secret");
  EXPECT_EQ(from.data(), nullptr);  // NOLINT(bugprone-use-after-move): the state is the point
  EXPECT_EQ(from.size(), 0U);       // NOLINT(bugprone-use-after-move)
  SecretBuffer other(4);
  other = std::move(to);
  EXPECT_EQ(other.data(), bytes);
  EXPECT_EQ(other.view(), "secret");
}

}  // namespace
}  // namespace halvoren
