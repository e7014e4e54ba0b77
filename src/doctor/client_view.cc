/*
 * Repeats the choice of control directory under smaller environments and compares each result with
 * the directory used here. ShowClientView changes HOME and TMPDIR of this very process for the
 * length of one choice. RuleText reads those two variables itself, so it has to run while the
 * environment that produced its choice is still in place. What comes out is the directory to name
 * in a client's entry, or nothing when no entry needs one.
 */
#include "doctor/client_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/home_dir.h"
#include "base/path.h"
#include "base/scoped_env.h"
#include "control/control_dir.h"
#include "control/control_files.h"
#include "doctor/doctor_output.h"

namespace halvoren {
namespace {

// A variable set to the empty string counts as unset. The pointer belongs to the environment, so
// it must not be used after that variable changes.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Only existence is tested, so a damaged or stale record counts too.
bool HoldsControlRecord(const std::string& control_dir) {
  struct stat info {};
  return !control_dir.empty() &&
         ::stat(JoinPath(control_dir, kControlRecordName).c_str(), &info) == 0;
}

// TMPDIR is removed for every row; keep_home decides whether HOME goes as well.
struct ClientEnvironment {
  std::string_view name;
  bool keep_home;
};

constexpr ClientEnvironment kClientEnvironments[] = {
    {"with only PATH (no HOME, no TMPDIR)", false},
    {"without TMPDIR", true},
};

// An empty path, meaning no directory, is not relative; testing for it first also keeps front()
// off an empty string.
bool IsRelative(const std::string& path) { return !path.empty() && path.front() != '/'; }

// `path` from the root: a client starts the shim in a working directory of its own.
std::string FromRoot(const std::string& path) {
  char cwd[PATH_MAX];
  // If the working directory cannot be read, the path goes back as it came, still relative.
  if (!IsRelative(path) || ::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return JoinPath(cwd, path);
}

}  // namespace

std::string RuleText(const ControlDirChoice& choice) {
  const char* home = NonEmptyEnv("HOME");
  const char* tmpdir = NonEmptyEnv("TMPDIR");
  // Where a run without HOME looks first, in this environment.
  const std::string shared =
      tmpdir != nullptr ? "under TMPDIR, " + Quoted(tmpdir) : std::string("under /tmp");
  switch (choice.rule) {
    case ControlDirRule::kSwitch:
      return "from the --halvoren-control-dir switch";
    case ControlDirRule::kHome:
      return "under HOME, " + Quoted(home != nullptr ? home : "");
    case ControlDirRule::kTmpdir:
    case ControlDirRule::kTmp: {
      std::string text =
          (tmpdir != nullptr ? "HOME being unset, " : "HOME and TMPDIR being unset, ") + shared;
      if (!choice.user_file_asked) return text;
      // The run looked under the home the user file gives too: both places are named.
      const std::string uid = Decimal(::geteuid());
      text += choice.foreign_default_passed ? ", where another user's control.json is, and"
                                            : ", with no control.json there";
      if (choice.user_file_home.empty()) {
        return text + (choice.foreign_default_passed ? "" : ", and") + " /etc/passwd gives uid " +
               uid + " no home";
      }
      return text + (choice.foreign_default_passed ? " none" : " nor") +
             " under the home /etc/passwd gives uid " + uid + ", " + Quoted(choice.user_file_home);
    }
    // The one case that leaves the switch; its text is built below.
    case ControlDirRule::kUserFileHome:
      break;
  }
  std::string text = "HOME being unset, under the home /etc/passwd gives uid " +
                     Decimal(::geteuid()) + ", " + Quoted(choice.user_file_home);
  if (choice.foreign_default_passed) text += ", passing over another user's control.json " + shared;
  return text;
}

std::optional<std::string> ShowClientView(DoctorOutput& out,
                                          const std::optional<std::string>& switch_value,
                                          const ControlDirChoice& here) {
  bool missed = false;
  for (const ClientEnvironment& environment : kClientEnvironments) {
    ControlDirChoice there;
    std::string rule;
    {
      // Optional, so that HOME is overridden only for rows that drop it, while the override still
      // lasts to the end of the block.
      std::optional<ScopedEnv> home;
      if (!environment.keep_home) home.emplace("HOME", nullptr);
      const ScopedEnv tmpdir("TMPDIR", nullptr);
      there = ChooseControlDir(switch_value);
      // Told in the client's environment: the terminal's TMPDIR is not the client's.
      rule = RuleText(there);
    }
    const bool relative = IsRelative(there.path);
    // A relative path never counts as the same, even when the text matches: "ctl" names one
    // directory here and another in a client's working directory.
    const bool same = there.path == here.path && !relative;
    out.Step(same ? Mark::kPassed : Mark::kNote, environment.name,
             Quoted(there.path) + ", " + rule +
                 (same       ? ": the same as here"
                  : relative ? ": relative, so taken from the client's working directory"
                             : ": not the one used here"));
    missed = missed || !same;
  }
  if (switch_value) {
    if (IsRelative(*switch_value)) {
      out.Detail(
          "A client starts the shim in a working directory of its own: the commands "
          "below give the switch's path from the root.");
    }
    // A given switch is always returned, whether or not the rows matched, since a client's entry
    // has to repeat it.
    return FromRoot(*switch_value);
  }
  if (!missed) return std::nullopt;
  // Without a record here there is nothing for a client to miss, so no directory is put into the
  // commands.
  if (!HoldsControlRecord(here.path)) {
    out.Detail("No control.json here either: start the browser, then run this again.");
    return std::nullopt;
  }
  const std::string from_root = FromRoot(here.path);
  out.Detail(
      "Such a client would not find the browser found here: give the shim --halvoren-control-dir=" +
      Printable(from_root) + " in the client's entry (the commands below have it).");
  return from_root;
}

}  // namespace halvoren
