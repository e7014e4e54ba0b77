// A scratch directory and a file reader for tests. Header-only, so that the unit tests, which
// link no test library, take them too.
#ifndef HALVOREN_TESTS_SUPPORT_TEMP_DIR_H_
#define HALVOREN_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace halvoren::test_support {

// A fresh directory under /tmp (short, so socket paths fit), removed with its content.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/hvt.XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_TEMP_DIR_H_
