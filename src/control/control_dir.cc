#include "control/control_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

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

// The entry itself, not what a link points to: a link that another user planted is theirs,
// wherever it leads.
bool OwnedByUs(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// Under TMPDIR or /tmp anyone may have made the directory before the user's browser did.
bool HoldsOwnControlRecord(const std::string& control_dir) {
  return HoldsControlRecord(control_dir) && OwnedByUs(control_dir) &&
         OwnedByUs(JoinPath(control_dir, kControlRecordName));
}

ControlDirRule DefaultRule() {
  switch (HomeDirSource()) {
    case HomeSource::kHome:
      return ControlDirRule::kHome;
    case HomeSource::kTmpdir:
      return ControlDirRule::kTmpdir;
    case HomeSource::kTmp:
      return ControlDirRule::kTmp;
  }
  return ControlDirRule::kTmp;
}

}  // namespace

std::string DefaultControlDir() {
  const std::optional<std::string> home = HomeDir();
  return home ? JoinPath(*home, kControlDirSuffix) : std::string();
}

std::string_view ControlDirRuleName(ControlDirRule rule) {
  switch (rule) {
    case ControlDirRule::kSwitch:
      return "switch";
    case ControlDirRule::kHome:
      return "HOME";
    case ControlDirRule::kTmpdir:
      return "TMPDIR";
    case ControlDirRule::kTmp:
      return "/tmp";
    case ControlDirRule::kUserFileHome:
      return "/etc/passwd home";
  }
  return "";
}

ControlDirChoice ChooseControlDir(const std::optional<std::string>& switch_value,
                                  const std::string& user_file) {
  ControlDirChoice choice{DefaultControlDir(), DefaultRule()};
  if (switch_value) return {*switch_value, ControlDirRule::kSwitch};
  if (choice.rule == ControlDirRule::kHome || HoldsOwnControlRecord(choice.path)) return choice;
  // Clients that start servers with little more than PATH leave HOME out, while the browser,
  // started from the user's desktop, publishes under the real home: look there before saying
  // that the browser is not running, and before taking a record that another user may have put
  // under the shared directory.
  choice.foreign_default_passed = HoldsControlRecord(choice.path);
  const std::optional<std::string> user_home = UserFileHomeDir(::geteuid(), user_file);
  if (user_home) {
    std::string user_control_dir = JoinPath(*user_home, kControlDirSuffix);
    if (HoldsControlRecord(user_control_dir)) {
      choice.path = std::move(user_control_dir);
      choice.rule = ControlDirRule::kUserFileHome;
    }
  }
  return choice;
}

std::string ResolveControlDir(const std::optional<std::string>& switch_value) {
  return ChooseControlDir(switch_value).path;
}

}  // namespace halvoren
