#include "base/home_dir.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/path.h"

namespace halvoren {
namespace {

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

std::optional<std::string> HomeDir() {
  const char* home = NonEmptyEnv("HOME");
  if (home == nullptr) home = NonEmptyEnv("TMPDIR");
  if (home == nullptr) home = "/tmp";
  if (!HasDotDotComponent(home)) return std::string(home);
  char resolved[PATH_MAX];
  if (::realpath(home, resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace halvoren
