/*
 * Works out where the trace is written and prepares the way there. A pattern goes through
 * ExpandTracePath, or DefaultTracePath picks a place under the user's state directory; either path
 * can then go to MakeTraceDirectories, which creates directories but not the file.
 */
#include "trace/trace_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/home_dir.h"
#include "base/path.h"

namespace halvoren {
namespace {

constexpr std::string_view kTraceFileUnderState = "halvoren-mcp-shim/trace.jsonl";

}  // namespace

std::string ExpandTracePath(std::string_view pattern, int64_t pid) {
  std::string path;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Both characters of a pair are consumed, so "%%p" gives "%p" and not the pid. A '%' at the
    // very end stays as it is.
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 'p' || pattern[i + 1] == '%')) {
      path += pattern[i + 1] == 'p' ? std::to_string(pid) : "%";
      ++i;
    } else {
      path += pattern[i];
    }
  }
  return path;
}

std::optional<std::string> DefaultTracePath(const std::string& user_file) {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is to be ignored, as the XDG base directories say.
  if (state != nullptr && state[0] == '/') return JoinPath(state, kTraceFileUnderState);
  std::optional<std::string> home =
      HomeFromEnvironment() ? HomeDir() : UserFileHomeDir(::geteuid(), user_file);
  if (!home) return std::nullopt;
  return JoinPath(JoinPath(*home, ".local/state"), kTraceFileUnderState);
}

bool MakeTraceDirectories(const std::string& file) {
  const size_t last_slash = file.rfind('/');
  if (last_slash == std::string::npos || last_slash == 0) return true;
  const std::string directory = file.substr(0, last_slash);
  // For "/a/b/t" this makes "/a", then, with slash at npos, the whole "/a/b".
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string prefix = directory.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what a plain file in the way gives, so the last directory is checked.
  struct stat info;
  return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace halvoren
