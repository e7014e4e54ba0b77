#include "base/home_dir.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_read.h"
#include "base/path.h"

namespace halvoren {
namespace {

// A user file larger than this is not one a person keeps by hand; it is not read.
constexpr size_t kUserFileMaxBytes = 4 << 20;

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::optional<std::string> Canonical(const std::string& home) {
  if (!HasDotDotComponent(home)) return home;
  char resolved[PATH_MAX];
  if (::realpath(home.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Field `index` (from 0) of a colon-separated line.
std::string_view Field(std::string_view line, int index) {
  for (int i = 0; i < index; ++i) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

}  // namespace

std::optional<std::string> HomeDir() {
  const char* home = NonEmptyEnv("HOME");
  if (home == nullptr) home = NonEmptyEnv("TMPDIR");
  if (home == nullptr) home = "/tmp";
  return Canonical(home);
}

bool HomeFromEnvironment() { return NonEmptyEnv("HOME") != nullptr; }

HomeSource HomeDirSource() {
  if (NonEmptyEnv("HOME") != nullptr) return HomeSource::kHome;
  return NonEmptyEnv("TMPDIR") != nullptr ? HomeSource::kTmpdir : HomeSource::kTmp;
}

std::optional<std::string> UserFileHomeDir(uid_t uid, const std::string& user_file) {
  const std::optional<std::string> text = ReadFileBounded(user_file, kUserFileMaxBytes);
  if (!text) return std::nullopt;
  const std::string wanted = std::to_string(uid);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The first entry of a uid counts, as for the system's own lookup.
    if (Field(line, 2) != wanted || line.empty() || line.front() == '#') continue;
    const std::string_view home = Field(line, 5);
    if (home.empty()) return std::nullopt;
    return Canonical(std::string(home));
  }
  return std::nullopt;
}

}  // namespace halvoren
