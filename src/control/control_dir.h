#ifndef HALVOREN_CONTROL_CONTROL_DIR_H_
#define HALVOREN_CONTROL_CONTROL_DIR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// The control directory under the home directory; empty when there is no home directory.
std::string DefaultControlDir();

// What chose the control directory.
enum class ControlDirRule : uint8_t {
  kSwitch,        // --halvoren-control-dir
  kHome,          // under HOME
  kTmpdir,        // under TMPDIR, HOME unset or empty
  kTmp,           // under /tmp, HOME and TMPDIR unset or empty
  kUserFileHome,  // under the home the user file gives the effective user, HOME unset or empty
};

// "switch", "HOME", "TMPDIR", "/tmp", "/etc/passwd home".
std::string_view ControlDirRuleName(ControlDirRule rule);

struct ControlDirChoice {
  std::string path;
  ControlDirRule rule = ControlDirRule::kHome;
  // Without HOME, the directory under TMPDIR or /tmp held a control record that is not the
  // effective user's own (the directory or its control.json belongs to someone else). It was
  // passed over for the user file's home when a record is there; else it is the choice still.
  bool foreign_default_passed = false;
  // Without HOME, when the default held no control record of the user's own, the user file was
  // asked for the effective user's home, and the control directory under it looked in: the home
  // it gave, empty when it gave none. So a report can name every place looked in.
  bool user_file_asked = false;
  std::string user_file_home = {};
};

// The switch's value replaces the default, even when empty. The default is worked out first
// all the same. Without the switch and without HOME, the default is kept when it holds a control
// record of the effective user's own; otherwise the control directory under the home that the
// system's user file gives is taken if it holds a record, and the default if it does not.
// `user_file` is for tests.
ControlDirChoice ChooseControlDir(const std::optional<std::string>& switch_value,
                                  const std::string& user_file = "/etc/passwd");

// ChooseControlDir's path.
std::string ResolveControlDir(const std::optional<std::string>& switch_value);

}  // namespace halvoren

#endif  // HALVOREN_CONTROL_CONTROL_DIR_H_
