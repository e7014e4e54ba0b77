#ifndef HALVOREN_APP_SWITCHES_H_
#define HALVOREN_APP_SWITCHES_H_

#include <string_view>

namespace halvoren {

// The only switches the shim reads; every other one is left alone, so that a client adding
// its own never breaks a run.
inline constexpr std::string_view kCheckSwitch = "halvoren-check";
inline constexpr std::string_view kControlDirSwitch = "halvoren-control-dir";
inline constexpr std::string_view kEngineRunSwitch = "engine-run";

}  // namespace halvoren

#endif  // HALVOREN_APP_SWITCHES_H_
