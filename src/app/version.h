// The release number of the shim, as --halvoren-version prints it. It comes from project(VERSION)
// in CMakeLists.txt and from nowhere else. The "version" the shim sends as its client in the
// hello and in check mode's initialize is another number: kWireClientVersion, fixed by the wire
// format (channel/hello.h).
#ifndef HALVOREN_APP_VERSION_H_
#define HALVOREN_APP_VERSION_H_

#include <string_view>

#ifndef HALVOREN_RELEASE_VERSION
#error "HALVOREN_RELEASE_VERSION comes from project(VERSION) in CMakeLists.txt"
#endif

namespace halvoren {

inline constexpr std::string_view kProgramName = "halvoren_mcp_shim";
inline constexpr std::string_view kReleaseVersion = HALVOREN_RELEASE_VERSION;

}  // namespace halvoren

#endif  // HALVOREN_APP_VERSION_H_
