#include "doctor/doctor_output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvoren {
namespace {

// A value from outside (a path, a process name, the browser's words) stays on its line and
// sends the terminal nothing it would act on.
TEST(DoctorOutput, QuotedKeepsEveryValueOnItsLineAndInert) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"/home/you/.local/share/halvoren-browser", "\"/home/you/.local/share/halvoren-browser\""},
      {"bad\ntoken\tnow", "\"bad\\ntoken\\tnow\""},
      {"\x1b[2J\x1b]0;title\x07", "\"\\x1b[2J\\x1b]0;title\\x07\""},
      {std::string_view("a\0b\x7f", 4), "\"a\\x00b\\x7f\""},
      {"caf\xc3\xa9 \"x\"", "\"caf\xc3\xa9 \"x\"\""},
      {"", "\"\""},
      // C1 controls, U+009B (CSI) among them, escaped byte by byte as the C0 ones; U+00A0 and
      // U+00FF beside them are text.
      {"a\xc2\x9b"
       "2Jb\xc2\x80\xc2\x9f\xc2\xa0\xc3\xbf",
       "\"a\\xc2\\x9b2Jb\\xc2\\x80\\xc2\\x9f\xc2\xa0\xc3\xbf\""},
      // The bidirectional overrides and isolates, which would turn the line around; U+2029
      // and U+206A, just outside them, are not.
      {"\xe2\x80\xaa\xe2\x80\xae"
       "evil\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xa9\xe2\x81\xaa",
       "\"\\xe2\\x80\\xaa\\xe2\\x80\\xaeevil\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x80\xa9\xe2\x81\xaa"
       "\""},
      // Bytes that begin no character: a terminal in a one-byte encoding reads 0x9b as CSI.
      {"x\x9b"
       "1m\xc3(\xed\xa0\x80\xf0\x9f\x98",
       "\"x\\x9b1m\\xc3(\\xed\\xa0\\x80\\xf0\\x9f\\x98\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.text), c.shown) << c.shown;
  // A browser's refusal of a megabyte: the first 4096 bytes, then its length.
  EXPECT_EQ(Quoted(std::string(4096, 'x') + std::string(1'000'000, '\x1b')),
            "\"" + std::string(4096, 'x') + "... (1004096 bytes in all)\"");
  EXPECT_EQ(Quoted(std::string(4096, 'x')), "\"" + std::string(4096, 'x') + "\"");
}

TEST(DoctorOutput, MillisecondsRoundToOneDecimal) {
  EXPECT_EQ(Milliseconds(0), "0.0 ms");
  EXPECT_EQ(Milliseconds(449), "0.4 ms");
  EXPECT_EQ(Milliseconds(450), "0.5 ms");
  EXPECT_EQ(Milliseconds(15'000'000), "15000.0 ms");
}

}  // namespace
}  // namespace halvoren
