#ifndef HALVOREN_CONTROL_CONTROL_DIR_H_
#define HALVOREN_CONTROL_CONTROL_DIR_H_

#include <optional>
#include <string>

namespace halvoren {

// The control directory under the home directory; empty when there is no home directory.
std::string DefaultControlDir();

// The switch's value replaces the default, even when empty. The default is worked out first
// all the same.
std::string ResolveControlDir(const std::optional<std::string>& switch_value);

}  // namespace halvoren

#endif  // HALVOREN_CONTROL_CONTROL_DIR_H_
