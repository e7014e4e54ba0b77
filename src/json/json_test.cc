#include "json/json.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(JsonSmoke, RoundTrip) {
  auto v = ParseJson(R"({"b":1,"a":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(ToJsonLine(*v), "{\"a\":\"x\",\"b\":1}\n");
}

}  // namespace
}  // namespace halvoren
