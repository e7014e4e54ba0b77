#include "stand_in_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

extern char** environ;

namespace halvoren::stand_in::test_support {
namespace {

// Long enough for a loaded machine; only a fault ever waits this long.
constexpr int kPatienceMs = 20000;

enum class ReadResult { kData, kEnd, kNothing };

// Appends what one read of `fd` gives to `text`, waiting at most kPatienceMs for it.
ReadResult ReadSome(int fd, std::string& text, int timeout_ms = kPatienceMs) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return ReadResult::kNothing;
  char buffer[65536];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return ReadResult::kEnd;
  if (got < 0) return errno == ECONNRESET ? ReadResult::kEnd : ReadResult::kNothing;
  text.append(buffer, static_cast<size_t>(got));
  return ReadResult::kData;
}

}  // namespace

bool WriteEverything(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == ENOTSOCK) {
      const ssize_t plain = ::write(fd, bytes.data(), bytes.size());
      if (plain < 0 && errno == EINTR) continue;
      if (plain <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(plain));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

namespace {

std::string MakeTempFile() {
  char name[] = "/tmp/hvsi-err.XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::close(fd);
  return name;
}

std::vector<char*> ArgvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// This process's environment with each NAME=value of `overrides` in place of NAME.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> result = overrides;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    const std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const std::string& override_entry : overrides) {
      replaced = replaced || override_entry.substr(0, override_entry.find('=')) == name;
    }
    if (!replaced) result.emplace_back(variable);
  }
  return result;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ScratchDir::ScratchDir() {
  char name[] = "/tmp/hvsi.XXXXXX";
  if (::mkdtemp(name) != nullptr) path_ = name;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

StandIn::StandIn(std::vector<std::string> arguments, std::vector<std::string> environment)
    : environment_(std::move(environment)) {
  Start(std::move(arguments));
}

StandIn::~StandIn() { Release(); }

void StandIn::StartAgain(std::vector<std::string> arguments) {
  Release();
  pid_ = -1;
  stdout_text_.clear();
  ready_line_.clear();
  status_.reset();
  Start(std::move(arguments));
}

void StandIn::Start(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), HALVOREN_STAND_IN_PATH);
  std::vector<char*> argv = ArgvOf(arguments);
  std::vector<std::string> variables = EnvironmentWith(environment_);
  std::vector<char*> envp = ArgvOf(variables);
  stderr_path_ = MakeTempFile();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (err < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) _exit(127);
    // The stand-in starts with the standard three only, as a launcher starts it, so that what
    // it holds open is what it opened itself.
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  stdout_fd_ = out[0];
  while (stdout_text_.find('\n') == std::string::npos) {
    if (ReadSome(stdout_fd_, stdout_text_) != ReadResult::kData) return;
  }
  ready_line_ = stdout_text_.substr(0, stdout_text_.find('\n'));
}

void StandIn::Release() {
  if (pid_ > 0 && !status_) KillHard();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  ::unlink(stderr_path_.c_str());
}

int StandIn::Stop(int signal) {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, signal);
    status_ = WaitFor(pid_);
  }
  return status_.value_or(-1);
}

int StandIn::Wait() {
  if (!status_ && pid_ > 0) status_ = WaitFor(pid_);
  return status_.value_or(-1);
}

std::string StandIn::Output() const {
  std::string text = stdout_text_;
  // Once the stand-in has exited its pipe ends; before that, only what is already there.
  while (ReadSome(stdout_fd_, text, status_ ? kPatienceMs : 0) == ReadResult::kData) {
  }
  return text;
}

std::string StandIn::Errors() const { return ReadFileText(stderr_path_); }

Finished RunToEnd(const std::vector<std::string>& argv_words, std::string_view input,
                  const std::vector<std::string>& environment) {
  std::vector<std::string> words = argv_words;
  std::vector<char*> argv = ArgvOf(words);
  std::vector<std::string> variables = EnvironmentWith(environment);
  std::vector<char*> envp = ArgvOf(variables);
  const std::string out_path = MakeTempFile();
  const std::string err_path = MakeTempFile();
  int in[2];
  Finished finished;
  if (::pipe2(in, O_CLOEXEC) != 0) return finished;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0 || err < 0 || ::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  WriteEverything(in[1], input);
  ::close(in[1]);
  finished.status = WaitFor(pid);
  finished.out = ReadFileText(out_path);
  finished.err = ReadFileText(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return finished;
}

Finished RelayToEnd(const std::vector<std::string>& argv, std::string_view input, size_t lines) {
  Finished finished;
  Piped program(argv);
  if (program.pid() <= 0) return finished;
  WriteEverything(program.in(), input);
  while (static_cast<size_t>(std::count(finished.out.begin(), finished.out.end(), '\n')) < lines &&
         ReadSome(program.out(), finished.out) == ReadResult::kData) {
  }
  program.CloseIn();
  while (ReadSome(program.out(), finished.out) == ReadResult::kData) {
  }
  finished.status = program.Wait();
  finished.err = program.Errors();
  return finished;
}

Piped::Piped(std::vector<std::string> words) {
  // A program that ends early must show up as a failed write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> argv = ArgvOf(words);
  stderr_path_ = MakeTempFile();
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (err < 0 || ::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Piped::~Piped() {
  CloseIn();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  ::unlink(stderr_path_.c_str());
}

void Piped::CloseIn() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int Piped::Wait() {
  if (!status_ && pid_ > 0) status_ = WaitFor(pid_);
  return status_.value_or(-1);
}

std::string Piped::Errors() const { return ReadFileText(stderr_path_); }

Client::Client(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

Client::~Client() { Close(); }

bool Client::Send(std::string_view bytes) { return fd_ >= 0 && WriteEverything(fd_, bytes); }

bool Client::Fill() { return fd_ >= 0 && ReadSome(fd_, pending_) == ReadResult::kData; }

std::optional<std::string> Client::ReadLine() {
  size_t feed;
  while ((feed = pending_.find('\n')) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string line = pending_.substr(0, feed);
  pending_.erase(0, feed + 1);
  return line;
}

std::optional<std::string> Client::ReadBytes(size_t size) {
  while (pending_.size() < size) {
    if (!Fill()) return std::nullopt;
  }
  std::string bytes = pending_.substr(0, size);
  pending_.erase(0, size);
  return bytes;
}

bool Client::ReadsEnd() {
  return fd_ >= 0 && pending_.empty() && ReadSome(fd_, pending_) == ReadResult::kEnd;
}

void Client::FinishSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace halvoren::stand_in::test_support
