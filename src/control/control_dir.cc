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

// Under TMPDIR or /tmp anyone may have made the directory, or one on the way to it, before the
// user's browser did: every entry below `shared`, the record included, must be the user's. A
// link of another user's on the way leads where they chose, to the user's own home even, whose
// record then names a channel that is not the one expected here.
bool HoldsOwnControlRecord(const std::string& shared) {
  const std::string control_dir = JoinPath(shared, kControlDirSuffix);
  if (!HoldsControlRecord(control_dir)) return false;
  for (size_t slash = 0; slash != std::string_view::npos;) {
    slash = kControlDirSuffix.find('/', slash + 1);
    if (!OwnedByUs(JoinPath(shared, kControlDirSuffix.substr(0, slash)))) return false;
  }
  return OwnedByUs(JoinPath(control_dir, kControlRecordName));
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
  if (choice.rule == ControlDirRule::kHome) return choice;
  const std::optional<std::string> shared = HomeDir();
  if (shared && HoldsOwnControlRecord(*shared)) return choice;
  // Clients that start servers with little more than PATH leave HOME out, while the browser,
  // started from the user's desktop, publishes under the real home: look there before saying
  // that the browser is not running, and before taking a record that another user may have put
  // under the shared directory.
  choice.foreign_default_passed = HoldsControlRecord(choice.path);
  const std::optional<std::string> user_home = UserFileHomeDir(::geteuid(), user_file);
  choice.user_file_asked = true;
  if (user_home) {
    choice.user_file_home = *user_home;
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
