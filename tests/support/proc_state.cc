#include "support/proc_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::test_support {

long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces, so count the fields from its end: utime
  // and stime are the 14th and 15th, after the state (3rd) and ten more.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 13; ++i) fields >> field;
  long utime = -1;
  long stime = -1;
  fields >> utime >> stime;
  return fields ? utime + stime : -1;
}

bool BlockedInWrite(pid_t pid, int fd) {
  // "<number> <first argument in hex> ..." while the process is inside a system call.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string first_arg;
  in >> number >> first_arg;
  return in && number == SYS_write && std::strtol(first_arg.c_str(), nullptr, 16) == fd;
}

bool BlockedInConnect(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return in && number == SYS_connect;
}

bool BlockedInPoll(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  if (!in) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

bool CloseOnExec(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string field;
  while (in >> field) {
    if (field != "flags:") continue;
    std::string octal;
    in >> octal;
    return (std::strtol(octal.c_str(), nullptr, 8) & O_CLOEXEC) != 0;
  }
  return false;
}

ScopedFd CopyOfDescriptor(pid_t pid, int fd) {
  const ScopedFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return ScopedFd();
  return ScopedFd(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
}

std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

MemoryScan FindInMemory(pid_t pid, std::string_view needle, size_t max_mapping_bytes) {
  MemoryScan scan;
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return scan;
  scan.opened = true;
  std::ifstream maps(proc + "/maps");
  std::string line;
  std::string bytes;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode [name]"
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    std::string skip;
    std::string name;  // empty for an anonymous mapping
    fields >> range >> perms >> skip >> skip >> skip >> name;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (perms.empty() || perms[0] != 'r') continue;
    if (end - start > max_mapping_bytes) {
      ++scan.skipped;
      continue;
    }
    bytes.resize(end - start);
    const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (got <= 0) continue;  // [vvar] and the like cannot be read
    bytes.resize(static_cast<size_t>(got));
    scan.bytes_read += bytes.size();
    if (bytes.find(needle) != std::string::npos) scan.holders.push_back(range + " " + name);
  }
  ::close(mem);
  return scan;
}

}  // namespace halvoren::test_support
