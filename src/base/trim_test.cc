#include "base/trim.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvoren {
namespace {

using namespace std::string_view_literals;

struct TrimCase {
  std::string_view input;
  std::string_view expected;
};

TEST(TrimAsciiWhitespaceTest, RemovesOnlyAsciiWhitespaceAtTheEnds) {
  const TrimCase kCases[] = {
      {"abc", "abc"},
      {"abc\r\n", "abc"},
      {" \t\nabc \t", "abc"},
      {"a b", "a b"},
      {"  a \t b\n", "a \t b"},
      {"", ""},
      {" \n \n  ", ""},
      {"\v\fabc\f\v", "abc"},
      {"\t\n\v\f\r ", ""},
      {"\0abc\0"sv, "\0abc\0"sv},
      {" \x7f"
       "abc\x7f ",
       "\x7f"
       "abc\x7f"},
      // U+00A0 no-break space: not ASCII, so it is part of the token.
      {"\xc2\xa0"
       "abc\xc2\xa0",
       "\xc2\xa0"
       "abc\xc2\xa0"},
      {" \x80 ", "\x80"},
  };
  for (const TrimCase& c : kCases) {
    EXPECT_EQ(TrimAsciiWhitespace(c.input), c.expected)
        << "input of " << c.input.size() << " bytes: " << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace halvoren
