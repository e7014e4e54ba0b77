#include "control_publish.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/eintr.h"
#include "base/file_read.h"
#include "base/path.h"
#include "base/write_all.h"
#include "control/control_files.h"
#include "json/json.h"

namespace halvoren::stand_in {
namespace {

constexpr std::string_view kRecordDraftName = "control.json.draft";
// Far above the few hundred bytes of a /proc/PID/stat line.
constexpr size_t kProcStatMaxBytes = 4096;

std::string Failed(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool IsDirectory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates each missing directory along `dir` with mode 0700, whatever the umask.
bool MakeDirectories(const std::string& dir, std::string& error) {
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) {
        error = Failed("cannot set the mode of", prefix);
        return false;
      }
    } else if (errno != EEXIST && !IsDirectory(prefix)) {
      error = Failed("cannot create", prefix);
      return false;
    }
    if (end == std::string::npos) break;
  }
  if (!IsDirectory(dir)) {
    error = dir + " is not a directory";
    return false;
  }
  return true;
}

// Whether `pid` has ended and waits only to be reaped. A browser killed outright is that until
// its parent gets round to it, and whoever starts the next one at once (a test, a script, a
// Node.js parent that reaps from its event loop) must not be turned away by it.
bool IsZombie(pid_t pid) {
  const std::optional<std::string> stat =
      ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", kProcStatMaxBytes);
  // "pid (name) state ...", where the name may itself hold parentheses.
  const size_t name_end = stat ? stat->rfind(')') : std::string::npos;
  return name_end != std::string::npos && name_end + 2 < stat->size() &&
         (*stat)[name_end + 2] == 'Z';
}

// The pid an existing control record names, when that process is alive (EPERM: alive, but
// another user's). A damaged or unreadable record names nobody.
std::optional<pid_t> LiveOwner(const std::string& record_path) {
  const std::optional<std::string> text = ReadFileBounded(record_path, kControlRecordMaxBytes);
  const std::optional<JsonValue> record = text ? ParseJson(*text) : std::nullopt;
  const JsonObject* object = record ? AsObject(*record) : nullptr;
  const std::optional<int32_t> pid = object ? IntMemberOf(*object, "pid") : std::nullopt;
  if (!pid || *pid <= 0 || *pid == ::getpid()) return std::nullopt;
  if (::kill(*pid, 0) != 0 && errno != EPERM) return std::nullopt;
  if (IsZombie(*pid)) return std::nullopt;
  return *pid;
}

bool RemoveIfPresent(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = Failed("cannot remove the stale", path);
  return false;
}

// A stale channel is removed only when it is a socket: anything else there is not ours to
// delete.
bool RemoveStaleChannel(const std::string& path, std::string& error) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    error = Failed("cannot examine", path);
    return false;
  }
  if (!S_ISSOCK(status.st_mode)) {
    error = path + " is in the way and is not a socket";
    return false;
  }
  return RemoveIfPresent(path, error);
}

// A new file that no one else can have opened: an existing one (or a link planted in its
// place) is refused rather than reused. Mode 0600 whatever the umask.
bool WriteNewPrivateFile(const std::string& path, std::string_view content, std::string& error) {
  ScopedFd fd(HandleEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!fd.valid()) {
    error = Failed("cannot create", path);
    return false;
  }
  if (::fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), content)) {
    error = Failed("cannot write", path);
    return false;
  }
  return true;
}

}  // namespace

ControlPaths ControlPathsFor(std::string_view dir) {
  return {std::string(dir), JoinPath(dir, kControlRecordName), JoinPath(dir, kRecordDraftName),
          JoinPath(dir, kTokenName), JoinPath(dir, kChannelName)};
}

bool PrepareControlDir(const ControlPaths& paths, std::string& error) {
  // The shim connects to no longer path: its address holds the path and a NUL.
  if (paths.channel.size() + 1 > kSocketPathLimit) {
    error = "the channel path " + paths.channel + " is longer than " +
            std::to_string(kSocketPathLimit - 1) + " bytes; choose a shorter control directory";
    return false;
  }
  if (!MakeDirectories(paths.dir, error)) return false;
  if (const std::optional<pid_t> owner = LiveOwner(paths.record)) {
    error = paths.dir + " belongs to a running browser (pid " + std::to_string(*owner) + ")";
    return false;
  }
  return RemoveIfPresent(paths.record, error) && RemoveIfPresent(paths.record_draft, error) &&
         RemoveIfPresent(paths.token, error) && RemoveStaleChannel(paths.channel, error);
}

bool WriteTokenFile(const ControlPaths& paths, std::string_view token, std::string& error) {
  return WriteNewPrivateFile(paths.token, std::string(token) + "\n", error);
}

std::optional<ScopedFd> ListenOnChannel(const ControlPaths& paths, std::string& error) {
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = Failed("cannot create a socket for", paths.channel);
    return std::nullopt;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, paths.channel.data(), paths.channel.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = Failed("cannot bind", paths.channel);
    return std::nullopt;
  }
  if (::chmod(paths.channel.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    error = Failed("cannot listen on", paths.channel);
    return std::nullopt;
  }
  return fd;
}

bool WriteControlRecord(const ControlPaths& paths, std::string& error) {
  JsonObject record;
  SetMember(record, "channel", paths.channel);
  SetMember(record, "pid", static_cast<int32_t>(::getpid()));
  SetMember(record, "protocol", kProtocolVersion);
  if (!WriteNewPrivateFile(paths.record_draft, ToJsonLine(JsonValue(std::move(record))), error)) {
    ::unlink(paths.record_draft.c_str());
    return false;
  }
  if (::rename(paths.record_draft.c_str(), paths.record.c_str()) != 0) {
    error = Failed("cannot put in place", paths.record);
    ::unlink(paths.record_draft.c_str());
    return false;
  }
  return true;
}

void RemoveControlEntries(const ControlPaths& paths) {
  ::unlink(paths.record.c_str());
  ::unlink(paths.token.c_str());
  ::unlink(paths.channel.c_str());
}

}  // namespace halvoren::stand_in
