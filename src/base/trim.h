#ifndef HALVOREN_BASE_TRIM_H_
#define HALVOREN_BASE_TRIM_H_

#include <string_view>

namespace halvoren {

// Tab, line feed, vertical tab, form feed, carriage return and space; nothing else.
bool IsAsciiWhitespace(char byte);

// The bytes without leading and trailing ASCII whitespace.
std::string_view TrimAsciiWhitespace(std::string_view bytes);

}  // namespace halvoren

#endif  // HALVOREN_BASE_TRIM_H_
