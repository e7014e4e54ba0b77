#include "control/control_dir.h"

#include <optional>
#include <string>

#include "base/home_dir.h"
#include "base/path.h"
#include "control/control_files.h"

namespace halvoren {

std::string DefaultControlDir() {
  const std::optional<std::string> home = HomeDir();
  return home ? JoinPath(*home, kControlDirSuffix) : std::string();
}

std::string ResolveControlDir(const std::optional<std::string>& switch_value) {
  std::string control_dir = DefaultControlDir();
  if (switch_value) control_dir = *switch_value;
  return control_dir;
}

}  // namespace halvoren
