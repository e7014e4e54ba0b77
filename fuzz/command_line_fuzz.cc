// The command-line parser on any arguments (the input split at NUL bytes). No argument is an
// error; a value given last wins; nothing after the terminator counts; the text lookup gives
// the value only when it is all ASCII.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/switches.h"
#include "base/command_line.h"
#include "base/trim.h"
#include "fuzz_checks.h"

namespace halvoren::fuzz {
namespace {

constexpr std::string_view kSwitches[] = {kCheckSwitch, kControlDirSwitch, kEngineRunSwitch};

CommandLine ParseArgs(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"halvoren_mcp_shim"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return CommandLine::Parse(static_cast<int>(argv.size()), argv.data());
}

bool SameSwitches(const CommandLine& a, const CommandLine& b) {
  for (const std::string_view name : kSwitches) {
    if (a.Has(name) != b.Has(name) || a.Value(name) != b.Value(name)) return false;
  }
  return true;
}

void CheckLookups(const CommandLine& command_line) {
  for (const std::string_view name : kSwitches) {
    const std::string value = command_line.Value(name);
    if (!command_line.Has(name)) FUZZ_REQUIRE(value.empty());
    const std::string ascii = command_line.AsciiValue(name);
    bool all_ascii = true;
    for (const char byte : value) all_ascii = all_ascii && static_cast<uint8_t>(byte) < 0x80;
    FUZZ_REQUIRE(ascii == (all_ascii ? value : std::string()));
  }
}

}  // namespace

void FuzzOne(std::string_view input) {
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  // The last piece serves as a value to append after a switch name.
  const std::string value = args.back();
  args.pop_back();

  const CommandLine command_line = ParseArgs(args);
  CheckLookups(command_line);

  bool terminated = false;
  for (const std::string& arg : args) terminated = terminated || TrimAsciiWhitespace(arg) == "--";

  std::vector<std::string> more = args;
  more.push_back("--" + std::string(kControlDirSwitch) + "=" + value);
  const CommandLine appended = ParseArgs(more);
  CheckLookups(appended);
  if (terminated) {
    FUZZ_REQUIRE(SameSwitches(appended, command_line));
  } else {
    // Only whitespace at the end of the value goes: the "--" in front shields its start.
    std::string_view expected = value;
    while (!expected.empty() && IsAsciiWhitespace(expected.back())) expected.remove_suffix(1);
    FUZZ_REQUIRE(appended.Has(kControlDirSwitch));
    FUZZ_REQUIRE(appended.Value(kControlDirSwitch) == expected);
  }

  std::vector<std::string> after_terminator = args;
  after_terminator.push_back("--");
  after_terminator.push_back("--" + std::string(kCheckSwitch));
  after_terminator.push_back(value);
  FUZZ_REQUIRE(SameSwitches(ParseArgs(after_terminator), command_line));
}

}  // namespace halvoren::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvoren::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
