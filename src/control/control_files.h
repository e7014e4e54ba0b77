// What a browser publishes in its control directory and the limits the shim holds it to: the one
// place both sides take these from, without the shim's reading code.
#ifndef HALVOREN_CONTROL_CONTROL_FILES_H_
#define HALVOREN_CONTROL_CONTROL_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvoren {

// Relative to the home directory.
inline constexpr std::string_view kControlDirSuffix = ".local/share/halvoren-browser";

inline constexpr std::string_view kControlRecordName = "control.json";
inline constexpr std::string_view kTokenName = "control.token";
inline constexpr std::string_view kChannelName = "control.sock";

inline constexpr size_t kControlRecordMaxBytes = 65536;
inline constexpr size_t kTokenMaxBytes = 4096;
inline constexpr int32_t kProtocolVersion = 1;

// Bytes a channel address may take, its terminating NUL included. Narrower than Linux's 108
// on purpose, so that the same control directory works where the field is 104 bytes.
inline constexpr size_t kSocketPathLimit = 104;

}  // namespace halvoren

#endif  // HALVOREN_CONTROL_CONTROL_FILES_H_
