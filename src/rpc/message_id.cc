#include "rpc/message_id.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

namespace halvoren {

std::optional<double> IdAsDouble(std::string_view raw_id) {
  if (raw_id.empty() || (raw_id.front() != '-' && (raw_id.front() < '0' || raw_id.front() > '9'))) {
    return std::nullopt;
  }
  double value = 0;
  const char* end = raw_id.data() + raw_id.size();
  const std::from_chars_result read = std::from_chars(raw_id.data(), end, value);
  if (read.ec != std::errc() || read.ptr != end || !std::isfinite(value)) return std::nullopt;
  // -0 and 0 are one id, as the exact rule has them.
  return value == 0 ? 0.0 : value;
}

}  // namespace halvoren
