#ifndef HALVOREN_CONTROL_CONTROL_DIR_H_
#define HALVOREN_CONTROL_CONTROL_DIR_H_

#include <optional>
#include <string>

namespace halvoren {

// The control directory under the home directory; empty when there is no home directory.
std::string DefaultControlDir();

// The switch's value replaces the default, even when empty. The default is worked out first
// all the same. Without the switch and without HOME, when the default holds no control record,
// the control directory under the home that the system's user file gives us is taken if it holds
// one.
std::string ResolveControlDir(const std::optional<std::string>& switch_value);

}  // namespace halvoren

#endif  // HALVOREN_CONTROL_CONTROL_DIR_H_
