#include "doctor/client_view.h"

#include <sys/stat.h>
#include <unistd.h>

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

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool HoldsControlRecord(const std::string& control_dir) {
  struct stat info {};
  return !control_dir.empty() &&
         ::stat(JoinPath(control_dir, kControlRecordName).c_str(), &info) == 0;
}

struct ClientEnvironment {
  std::string_view name;
  bool keep_home;
};

constexpr ClientEnvironment kClientEnvironments[] = {
    {"with only PATH (no HOME, no TMPDIR)", false},
    {"without TMPDIR", true},
};

}  // namespace

ControlDirChoice ChooseControlDir(const std::optional<std::string>& switch_value) {
  ControlDirChoice choice{.dir = ResolveControlDir(switch_value), .rule = {}};
  if (switch_value) {
    choice.rule = "from the --halvoren-control-dir switch";
  } else if (const char* home = NonEmptyEnv("HOME")) {
    choice.rule = "under HOME, " + Quoted(home);
  } else if (const std::optional<std::string> user_home = UserFileHomeDir(::geteuid());
             user_home && choice.dir == JoinPath(*user_home, kControlDirSuffix)) {
    choice.rule = "HOME being unset, under the home /etc/passwd gives uid " +
                  std::to_string(::geteuid()) + ", " + Quoted(*user_home);
  } else if (const char* tmpdir = NonEmptyEnv("TMPDIR")) {
    choice.rule = "HOME being unset, under TMPDIR, " + Quoted(tmpdir);
  } else {
    choice.rule = "HOME and TMPDIR being unset, under /tmp";
  }
  return choice;
}

std::optional<std::string> ShowClientView(DoctorOutput& out,
                                          const std::optional<std::string>& switch_value,
                                          const ControlDirChoice& here) {
  bool missed = false;
  for (const ClientEnvironment& environment : kClientEnvironments) {
    ControlDirChoice there;
    {
      std::optional<ScopedEnv> home;
      if (!environment.keep_home) home.emplace("HOME", nullptr);
      const ScopedEnv tmpdir("TMPDIR", nullptr);
      there = ChooseControlDir(switch_value);
    }
    const bool same = there.dir == here.dir;
    out.Step(same ? Mark::kPassed : Mark::kNote, environment.name,
             Quoted(there.dir) + ", " + there.rule +
                 (same ? ": the same as here" : ": not the one used here"));
    missed = missed || !same;
  }
  if (switch_value) return switch_value;
  if (!missed) return std::nullopt;
  if (!HoldsControlRecord(here.dir)) {
    out.Detail("No control.json here either: start the browser, then run this again.");
    return std::nullopt;
  }
  out.Detail(
      "Such a client would not find the browser found here: give the shim --halvoren-control-dir=" +
      here.dir + " in the client's entry (the commands below have it).");
  return here.dir;
}

}  // namespace halvoren
