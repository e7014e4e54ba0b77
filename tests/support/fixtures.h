// Hand-made control directories and scripted browsers for process-level tests.
#ifndef HALVOREN_TESTS_SUPPORT_FIXTURES_H_
#define HALVOREN_TESTS_SUPPORT_FIXTURES_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.h"

namespace halvoren::test_support {

void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0600);

// {"channel":channel,"pid":pid,"protocol":protocol}
std::string RecordJson(std::string_view channel, int pid, int protocol = 1);

// A bound, listening Unix socket at `path`; -1 on failure.
int ListenUnix(const std::string& path);

// Reads one line (without its line feed) byte by byte, so nothing after it is consumed.
// Returns false on end of stream or after `timeout_ms`.
bool ReadLineFrom(int fd, std::string& line, int timeout_ms = 10000);
// Everything until end of stream or `timeout_ms` of silence.
std::string ReadAllFrom(int fd, int timeout_ms = 10000);
bool WriteString(int fd, std::string_view bytes);

// A browser whose behaviour is a script: it listens on `socket_path`, accepts one connection
// and runs `script` on it in a thread of its own, then closes the connection.
class ScriptedBrowser {
 public:
  ScriptedBrowser(const std::string& socket_path, std::function<void(int fd)> script);
  ~ScriptedBrowser();
  ScriptedBrowser(const ScriptedBrowser&) = delete;
  ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

  // Waits for the script to finish.
  void Join();

 private:
  int listener_ = -1;
  std::thread thread_;
};

// A control directory with control.json (this process's pid), control.token and, when a
// script is given, a scripted browser on control.sock.
class FakeBrowserDir {
 public:
  explicit FakeBrowserDir(std::function<void(int fd)> script = nullptr,
                          std::string_view token = "secret-token");

  const std::string& path() const { return dir_.path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }
  std::string ControlDirArg() const { return "--halvoren-control-dir=" + dir_.path(); }
  void Join() {
    if (browser_) browser_->Join();
  }

 private:
  TempDir dir_;
  std::unique_ptr<ScriptedBrowser> browser_;
};

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_FIXTURES_H_
