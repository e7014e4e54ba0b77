#include "base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvoren {
namespace {

CommandLine ParseArguments(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"halvoren_mcp_shim"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return CommandLine::Parse(static_cast<int>(argv.size()) - 1, argv.data());
}

struct SwitchCase {
  std::vector<std::string> arguments;  // After the program name.
  std::string_view name;
  bool present;
  std::string_view value;
};

TEST(CommandLineTest, FindsSwitchesByTheShimsRules) {
  const SwitchCase kCases[] = {
      {{}, "halvoren-check", false, ""},
      {{"--halvoren-check"}, "halvoren-check", true, ""},
      {{"-halvoren-check"}, "halvoren-check", true, ""},
      {{"--halvoren-check="}, "halvoren-check", true, ""},
      {{"--halvoren-check=no"}, "halvoren-check", true, "no"},
      {{"--halvoren-check=false"}, "halvoren-check", true, "false"},
      {{"--HALVOREN-CHECK"}, "halvoren-check", false, ""},
      {{"--HALVOREN-CHECK"}, "HALVOREN-CHECK", true, ""},
      {{"---halvoren-check"}, "halvoren-check", false, ""},
      {{"---x"}, "-x", true, ""},
      {{"halvoren-check"}, "halvoren-check", false, ""},
      {{"--", "--halvoren-check"}, "halvoren-check", false, ""},
      {{" -- ", "--halvoren-check"}, "halvoren-check", false, ""},
      {{"--halvoren-check", "--"}, "halvoren-check", true, ""},
      {{"-", "--halvoren-check"}, "halvoren-check", true, ""},
      {{"-"}, "", false, ""},
      {{"  "}, "", false, ""},
      {{"--=x"}, "", true, "x"},
      {{" --halvoren-check "}, "halvoren-check", true, ""},
      {{"\t\n\v\f\r --halvoren-check\r\f\v\n\t "}, "halvoren-check", true, ""},
      {{"\v--halvoren-control-dir=/run/x\f"}, "halvoren-control-dir", true, "/run/x"},
      {{"--halvoren-control-dir=/run/x"}, "halvoren-control-dir", true, "/run/x"},
      {{"-halvoren-control-dir=/run/x"}, "halvoren-control-dir", true, "/run/x"},
      {{"--halvoren-control-dir= /run/my dir "}, "halvoren-control-dir", true, " /run/my dir"},
      {{"--halvoren-control-dir=a=b=c"}, "halvoren-control-dir", true, "a=b=c"},
      {{"--halvoren-control-dir"}, "halvoren-control-dir", true, ""},
      {{"--halvoren-control-dir", "/run/x"}, "halvoren-control-dir", true, ""},
      {{"--halvoren-control-dir=/a", "--halvoren-control-dir=/b"},
       "halvoren-control-dir",
       true,
       "/b"},
      {{"--halvoren-control-dir=/a", "-halvoren-control-dir"}, "halvoren-control-dir", true, ""},
      {{"--verbose", "serve", "--halvoren-control-dir=/d", "x"},
       "halvoren-control-dir",
       true,
       "/d"},
      {{"--engine-run=caf\xC3\xA9"}, "engine-run", true, "caf\xC3\xA9"},
  };
  for (const SwitchCase& c : kCases) {
    const CommandLine command_line = ParseArguments(c.arguments);
    EXPECT_EQ(command_line.Has(c.name), c.present)
        << testing::PrintToString(c.arguments) << " asked for " << c.name;
    EXPECT_EQ(command_line.Value(c.name), c.value)
        << testing::PrintToString(c.arguments) << " asked for " << c.name;
  }
}

struct AsciiCase {
  std::vector<std::string> arguments;
  std::string_view ascii_value;
};

TEST(CommandLineTest, AsciiValueIsEmptyUnlessEveryByteIsBelow0x80) {
  const AsciiCase kCases[] = {
      {{}, ""},
      {{"--engine-run=run-42"}, "run-42"},
      {{"--engine-run=a b\x7F"}, "a b\x7F"},
      {{"--engine-run=caf\xC3\xA9"}, ""},
      {{"--engine-run=\x80"}, ""},
      {{"--engine-run=ab\xFF"}, ""},
      {{"--engine-run=\xFF", "--engine-run=ok"}, "ok"},
  };
  for (const AsciiCase& c : kCases) {
    EXPECT_EQ(ParseArguments(c.arguments).AsciiValue("engine-run"), c.ascii_value)
        << testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace halvoren
