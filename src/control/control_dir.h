#ifndef HALVOREN_CONTROL_CONTROL_DIR_H_
#define HALVOREN_CONTROL_CONTROL_DIR_H_

#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// Relative to the home directory.
inline constexpr std::string_view kControlDirSuffix = ".local/share/halvoren-browser";

// HOME, else TMPDIR, else "/tmp"; made canonical only when a component is "..". Returns nothing
// when that canonical form cannot be found.
std::optional<std::string> HomeDir();

// The control directory under the home directory; empty when there is no home directory.
std::string DefaultControlDir();

// The switch's value replaces the default, even when empty. The default is worked out first
// all the same.
std::string ResolveControlDir(const std::optional<std::string>& switch_value);

}  // namespace halvoren

#endif  // HALVOREN_CONTROL_CONTROL_DIR_H_
