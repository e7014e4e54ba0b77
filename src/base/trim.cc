#include "base/trim.h"

namespace halvoren {

bool IsAsciiWhitespace(char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

std::string_view TrimAsciiWhitespace(std::string_view bytes) {
  while (!bytes.empty() && IsAsciiWhitespace(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && IsAsciiWhitespace(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

}  // namespace halvoren
