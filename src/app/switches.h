#ifndef HALVOREN_APP_SWITCHES_H_
#define HALVOREN_APP_SWITCHES_H_

#include <string_view>

namespace halvoren {

// The only switches the shim reads; every other one, --version and --help included, is left
// alone, so that a client adding its own never breaks a run.
inline constexpr std::string_view kCheckSwitch = "halvoren-check";
inline constexpr std::string_view kControlDirSwitch = "halvoren-control-dir";
// Tells a person at a terminal, step by step, what the start-up finds, how a client will see it
// and how to register the shim; never relays. In the shim's own namespace, like the version
// switch.
inline constexpr std::string_view kDoctorSwitch = "halvoren-doctor";
inline constexpr std::string_view kEngineRunSwitch = "engine-run";
// Keeps the client's session across restarts of the browser (relay mode only). In the shim's own
// namespace, like the version switch.
inline constexpr std::string_view kReconnectSwitch = "halvoren-reconnect";
// Writes a metadata-only trace of the relayed session to PATH, or to the user's state directory
// without one (relay mode only). In the shim's own namespace, like the version switch.
inline constexpr std::string_view kTraceSwitch = "halvoren-trace";
// Prints a table of a trace file's spans and ends the run; never relays.
inline constexpr std::string_view kTraceSummarySwitch = "halvoren-trace-summary";
// Prints the release number and ends the run before anything is opened. In the shim's own
// namespace, so that no client passes it by accident.
inline constexpr std::string_view kVersionSwitch = "halvoren-version";

}  // namespace halvoren

#endif  // HALVOREN_APP_SWITCHES_H_
