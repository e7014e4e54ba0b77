#ifndef HALVOREN_BASE_HOME_DIR_H_
#define HALVOREN_BASE_HOME_DIR_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvoren {

// HOME, else TMPDIR, else "/tmp"; made canonical only when a component is "..". Returns nothing
// when that canonical form cannot be found.
std::optional<std::string> HomeDir();

// Whether HOME is set and not empty, so that HomeDir() is the user's own home.
bool HomeFromEnvironment();

// Which of its three places HomeDir() takes.
enum class HomeSource : uint8_t { kHome, kTmpdir, kTmp };
HomeSource HomeDirSource();

// The home directory that the system's user file gives user `uid`, made canonical as HomeDir()
// makes its own. The file is read directly, with no name-service call, so that a static binary
// needs no module at run time. Returns nothing when the file cannot be read, holds no such user,
// or the entry's home is empty.
std::optional<std::string> UserFileHomeDir(uid_t uid, const std::string& user_file = "/etc/passwd");

}  // namespace halvoren

#endif  // HALVOREN_BASE_HOME_DIR_H_
