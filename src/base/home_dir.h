#ifndef HALVOREN_BASE_HOME_DIR_H_
#define HALVOREN_BASE_HOME_DIR_H_

#include <optional>
#include <string>

namespace halvoren {

// HOME, else TMPDIR, else "/tmp"; made canonical only when a component is "..". Returns nothing
// when that canonical form cannot be found.
std::optional<std::string> HomeDir();

}  // namespace halvoren

#endif  // HALVOREN_BASE_HOME_DIR_H_
