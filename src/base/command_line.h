// Switches by the shim's rules. Getopt's rules differ (values in the next argument, permutation,
// errors for unknown options), so the rules are written out here.
#ifndef HALVOREN_BASE_COMMAND_LINE_H_
#define HALVOREN_BASE_COMMAND_LINE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

class CommandLine {
 public:
  // Takes every argument after the program name. No argument is ever an error.
  static CommandLine Parse(int argc, const char* const* argv);

  bool Has(std::string_view name) const;
  // The raw bytes of the last occurrence's value; empty when the switch is absent.
  std::string Value(std::string_view name) const;
  // As Value, but empty unless every byte is below 0x80.
  std::string AsciiValue(std::string_view name) const;
  // Every switch's name, in byte order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::string, std::less<>> switches_;
};

}  // namespace halvoren

#endif  // HALVOREN_BASE_COMMAND_LINE_H_
