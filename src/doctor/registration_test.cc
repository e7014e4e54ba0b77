#include "doctor/registration.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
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
      {"/tmp/a\x1b[31m\nb", "$'/tmp/a\\x1b[31m\\x0ab'"},
      {"/o'b\\\x7f", "$'/o\\'b\\\\\\x7f'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellWord(c.word), c.shown) << c.word;
    // And bash, where people paste the commands, reads the word back as it was. popen's shell
    // only passes the command on, in single quotes that keep every byte.
    std::string command = "exec bash -c '";
    for (const char byte : "printf %s " + ShellWord(c.word)) {
      command += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
    }
    command += '\'';
    FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string read_back;
    for (int c = 0; (c = std::fgetc(shell)) != EOF;) read_back += static_cast<char>(c);
    EXPECT_EQ(::pclose(shell), 0);
    EXPECT_EQ(read_back, c.word);
  }
}

}  // namespace
}  // namespace halvoren
