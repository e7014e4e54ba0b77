/*
 * Checks three readings of an id's raw text: CanonicalId for the text to send back, IdKey for
 * exact comparison and IdAsDouble for comparison after rounding. The value 9007199254740993
 * separates the last two: its key differs from that of 9007199254740992, yet both give the same
 * double.
 */
#include "rpc/message_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {
namespace {

TEST(MessageIdTest, CanonicalIds) {
  EXPECT_EQ(CanonicalId(R"("a\/b\u0041<")"), R"("a/bA\u003C")");
  // Negative zero keeps its spelling here, although IdKey gives it the key of 0.
  EXPECT_EQ(CanonicalId("-0"), "-0");
  EXPECT_EQ(CanonicalId("0"), "0");
  EXPECT_EQ(CanonicalId("-12"), "-12");
  // Ten digits exceed the nine-digit shortcut, so this largest 32-bit integer goes through the
  // parser.
  EXPECT_EQ(CanonicalId("2147483647"), "2147483647");
  EXPECT_EQ(CanonicalId("01"), std::nullopt);
  EXPECT_EQ(CanonicalId(R"("plain id/1")"), R"("plain id/1")");
  EXPECT_EQ(CanonicalId("\"caf\xC3\xA9\""), "\"caf\xC3\xA9\"");
  EXPECT_EQ(CanonicalId("17"), "17");
  EXPECT_EQ(CanonicalId("1e3"), "1e3");
  EXPECT_EQ(CanonicalId("null"), std::nullopt);
  EXPECT_EQ(CanonicalId("\"\xFF\""), std::nullopt);
}

// Ids are the same request when their JSON values are equal, however they are spelled.
TEST(MessageIdTest, IdKeysCompareByValue) {
  // Each group holds spellings of one value. For 0.3e10 the digits 03 have their point at 1 + 10 =
  // 11; dropping the leading zero makes it 10, and 3 is padded to 3000000000. Both 1e400 and
  // 10e399 are too long for plain digits and give 1e401.
  const std::vector<std::vector<std::string_view>> same = {
      {"3000000000", "3e+09", "3E9", "3000000000.0", "30e8", "0.3e10"},
      {"2147483648", "2147483648.0", "2.147483648e9"},
      {"1734000000000", "1.734e12", "1734000000000.000"},
      {"100", "1e2", "1E+2", "10e1", "1000e-1"},
      {"0", "-0", "0.0", "-0e5", "0e-7"},
      {"-12", "-1.2e1", "-120e-1"},
      {"9007199254740993", "9007199254740993.0", "9.007199254740993e15"},
      {"0.5", "5e-1", "50E-2"},
      {"1e400", "10e399"},
      {R"("a")", R"("\u0061")"},
      {R"("é")", R"("\u00e9")", R"("\u00E9")"},
      {R"("😀")", R"("\ud83d\ude00")"},
      {R"("a/b")", R"("a\/b")"},
      {R"("")"},
  };
  const std::vector<std::string_view> unusable = {
      "", "01", "1.", ".5", "1e", "-", "null", "true", R"("a)", R"("\x")", R"("\u12")", "{}"};
  std::vector<std::string> keys;
  for (const auto& group : same) {
    const std::optional<std::string> first = IdKey(group[0]);
    ASSERT_TRUE(first) << group[0];
    for (const std::string_view spelling : group) EXPECT_EQ(IdKey(spelling), first) << spelling;
    keys.push_back(*first);
  }
  // Different values, a number and the string of its digits included, never share a key.
  EXPECT_NE(IdKey("9007199254740992"), IdKey("9007199254740993"));
  // A string's key keeps its opening quote, which a number's key cannot start with.
  EXPECT_NE(IdKey("1"), IdKey(R"("1")"));
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
  }
  for (const std::string_view raw : unusable) EXPECT_EQ(IdKey(raw), std::nullopt) << raw;
}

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
    // Without this check, two unreadable spellings would compare equal as empty results.
    ASSERT_TRUE(IdAsDouble(c.raw)) << c.raw;
    EXPECT_EQ(IdAsDouble(c.raw), IdAsDouble(c.same)) << c.raw;
  }
  // Doubles of this size lie 16384 apart, and these ids differ by 19744, so they cannot round
  // together.
  EXPECT_NE(IdAsDouble("100000000000058720256"), IdAsDouble("100000000000058740000"));
  // 1e400 is valid JSON but overflows a double; 1x is refused because text remains after the
  // number.
  for (const std::string_view raw : {"", R"("1")", "null", "1e400", "1x", "+1", " 1", "-"}) {
    EXPECT_EQ(IdAsDouble(raw), std::nullopt) << raw;
  }
}

}  // namespace
}  // namespace halvoren
