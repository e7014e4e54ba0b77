#include "base/command_line.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/trim.h"

namespace halvoren {

CommandLine CommandLine::Parse(int argc, const char* const* argv) {
  CommandLine command_line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = TrimAsciiWhitespace(argv[i]);
    // Everything from the terminator on is positional, and positional arguments are ignored.
    if (argument == "--") break;
    size_t prefix = 0;
    if (argument.starts_with("--")) {
      prefix = 2;
    } else if (argument.starts_with("-")) {
      prefix = 1;
    }
    if (prefix == 0 || argument.size() == prefix) continue;
    const std::string_view body = argument.substr(prefix);
    const size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : body.substr(equals + 1);
    command_line.switches_[std::string(name)] = std::string(value);
  }
  return command_line;
}

bool CommandLine::Has(std::string_view name) const { return switches_.contains(name); }

std::string CommandLine::Value(std::string_view name) const {
  const auto found = switches_.find(name);
  return found == switches_.end() ? std::string() : found->second;
}

std::string CommandLine::AsciiValue(std::string_view name) const {
  std::string value = Value(name);
  for (const char byte : value) {
    if (static_cast<unsigned char>(byte) >= 0x80) return std::string();
  }
  return value;
}

std::vector<std::string> CommandLine::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : switches_) names.push_back(name);
  return names;
}

}  // namespace halvoren
