#include "rpc/message_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace halvoren {
namespace {

// Spellings a double-holding peer writes for the same id, and text that is no numeric id.
TEST(MessageIdTest, IdsAsDoubles) {
  const struct {
    std::string_view raw;
    std::string_view same;
  } equal[] = {
      {"100000000000058720256", "1.0000000000005872e+20"},
      {"9007199254740993", "9007199254740992"},
      {"3000000000", "3e9"},
      {"-0", "0"},
      {"-12", "-1.2E1"},
  };
  for (const auto& c : equal) {
    ASSERT_TRUE(IdAsDouble(c.raw)) << c.raw;
    EXPECT_EQ(IdAsDouble(c.raw), IdAsDouble(c.same)) << c.raw;
  }
  EXPECT_NE(IdAsDouble("100000000000058720256"), IdAsDouble("100000000000058740000"));
  for (const std::string_view raw : {"", R"("1")", "null", "1e400", "1x", "+1", " 1", "-"}) {
    EXPECT_EQ(IdAsDouble(raw), std::nullopt) << raw;
  }
}

}  // namespace
}  // namespace halvoren
