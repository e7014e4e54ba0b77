#include "doctor/registration.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvoren {
namespace {

// What a shell makes of the word must be the word: the commands are pasted as they are.
TEST(ShellWord, QuotesOnlyWhatAShellWouldReadOtherwise) {
  const struct {
    std::string_view word;
    std::string_view shown;
  } cases[] = {
      {"/home/you/.local/bin/halvoren_mcp_shim", "/home/you/.local/bin/halvoren_mcp_shim"},
      {"--halvoren-control-dir=/a/b", "--halvoren-control-dir=/a/b"},
      {"/home/my name/bin/shim", "'/home/my name/bin/shim'"},
      {"/home/o'brien/shim", "'/home/o'\\''brien/shim'"},
      {"/x/$HOME/`id`/*", "'/x/$HOME/`id`/*'"},
      {"~/shim", "'~/shim'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellWord(c.word), c.shown) << c.word;
}

}  // namespace
}  // namespace halvoren
