#ifndef HALVOREN_CONTROL_CONTROL_RECORD_H_
#define HALVOREN_CONTROL_CONTROL_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

inline constexpr size_t kControlRecordMaxBytes = 65536;
inline constexpr size_t kTokenMaxBytes = 4096;
inline constexpr int32_t kProtocolVersion = 1;

inline constexpr std::string_view kControlRecordName = "control.json";
inline constexpr std::string_view kTokenName = "control.token";
inline constexpr std::string_view kChannelName = "control.sock";

struct ControlRecord {
  std::string channel;
  int32_t pid = 0;
  int32_t protocol = 0;
};

// A record with a non-empty "channel" string, an integer "pid" above 0 and an integer
// "protocol"; nothing otherwise. The protocol's value is not judged here.
std::optional<ControlRecord> ParseControlRecord(std::string_view text);

// Reads and validates control.json, then checks that the browser lives and speaks our
// protocol. Returns nothing after reporting the failure.
std::optional<ControlRecord> ReadControlRecord(const std::string& control_dir);

// control.token trimmed of ASCII whitespace, possibly empty. Returns nothing after reporting
// the failure.
std::optional<std::string> ReadAccessToken(const std::string& control_dir);

}  // namespace halvoren

#endif  // HALVOREN_CONTROL_CONTROL_RECORD_H_
