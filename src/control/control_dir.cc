#include "control/control_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/home_dir.h"
#include "base/path.h"
#include "control/control_files.h"

namespace halvoren {
namespace {

bool HoldsControlRecord(const std::string& control_dir) {
  struct stat info;
  return !control_dir.empty() &&
         ::stat(JoinPath(control_dir, kControlRecordName).c_str(), &info) == 0;
}

}  // namespace

std::string DefaultControlDir() {
  const std::optional<std::string> home = HomeDir();
  return home ? JoinPath(*home, kControlDirSuffix) : std::string();
}

std::string ResolveControlDir(const std::optional<std::string>& switch_value) {
  std::string control_dir = DefaultControlDir();
  if (switch_value) return *switch_value;
  // Clients that start servers with little more than PATH leave HOME out, while the browser,
  // started from the user's desktop, publishes under the real home: look there before saying
  // that the browser is not running.
  if (!HomeFromEnvironment() && !HoldsControlRecord(control_dir)) {
    const std::optional<std::string> user_home = UserFileHomeDir(::geteuid());
    if (user_home) {
      std::string user_control_dir = JoinPath(*user_home, kControlDirSuffix);
      if (HoldsControlRecord(user_control_dir)) control_dir = std::move(user_control_dir);
    }
  }
  return control_dir;
}

}  // namespace halvoren
