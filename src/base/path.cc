#include "base/path.h"

#include <string>
#include <string_view>

namespace halvoren {

std::string JoinPath(std::string_view directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  if (directory != "//") {
    while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  }
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

bool HasDotDotComponent(std::string_view path) {
  for (;;) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace halvoren
