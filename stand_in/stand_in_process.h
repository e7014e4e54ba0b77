// Test helpers: the stand-in and the shim as child processes, and clients of the channel.
#ifndef HALVOREN_STAND_IN_STAND_IN_PROCESS_H_
#define HALVOREN_STAND_IN_STAND_IN_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::stand_in::test_support {

// A fresh directory under /tmp with a short name, so that socket paths inside fit; removed
// with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The stand-in as a child process, with standard error kept in a file.
class StandIn {
 public:
  // Starts the stand-in and waits until it prints its ready line or exits. Each NAME=value of
  // `environment` replaces NAME in the environment the stand-in inherits.
  explicit StandIn(std::vector<std::string> arguments, std::vector<std::string> environment = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The line it printed (without the line feed) once ready; empty when it exited instead.
  const std::string& ready_line() const { return ready_line_; }
  bool ready() const { return !ready_line_.empty(); }
  pid_t pid() const { return pid_; }

  // Sends `signal` (unless the stand-in has already exited) and returns the wait status.
  int Stop(int signal);
  // Ends it as a crash would, with SIGKILL: its control files stay behind. Returns the wait
  // status.
  int KillHard() { return Stop(SIGKILL); }
  // Starts a new stand-in in this one's place, with `arguments` and the environment given at
  // construction, once the old one has been killed hard if it still ran; waits as the
  // constructor does. Output() and Errors() then tell of the new one.
  void StartAgain(std::vector<std::string> arguments);
  // Waits for an exit the stand-in makes on its own; returns the wait status.
  int Wait();
  // Everything written to standard output and standard error so far.
  std::string Output() const;
  std::string Errors() const;

 private:
  void Start(std::vector<std::string> arguments);
  // Kills the process hard if it still runs, reaps it and closes what belongs to it.
  void Release();

  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_text_;
  std::string stderr_path_;
  std::string ready_line_;
  std::optional<int> status_;
};

// A program with pipes to its standard input and output, standard error in a file, and no
// other descriptor of this process, for a test that writes and reads it at the same time.
class Piped {
 public:
  explicit Piped(std::vector<std::string> argv);
  // Closes our ends and reaps the program, killing it first if it still runs.
  ~Piped();
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;

  pid_t pid() const { return pid_; }
  int in() const { return in_; }
  int out() const { return out_; }
  void CloseIn();
  // Waits for the program to exit; returns the wait status.
  int Wait();
  std::string Errors() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string stderr_path_;
  std::optional<int> status_;
};

// Writes every byte to a pipe or socket; false once the other end is gone.
bool WriteEverything(int fd, std::string_view bytes);

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input, to its end, with `environment` as for StandIn.
Finished RunToEnd(const std::vector<std::string>& argv, std::string_view input,
                  const std::vector<std::string>& environment = {});

// Runs `argv` (the shim's relay) as a client does: writes `input`, keeps standard input open
// until `lines` lines have come out (or none comes for a long while), then closes it and reads
// to the end. Once its input ends the relay waits only briefly for the browser, so a client
// that closed at once would lose the answers of a browser slowed down by the machine's load.
Finished RelayToEnd(const std::vector<std::string>& argv, std::string_view input, size_t lines);

// A connection to a channel socket; reads give up after a generous bound so that a fault makes
// a test fail instead of hang.
class Client {
 public:
  explicit Client(const std::string& socket_path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes);
  // The next line without its line feed; nothing on end of stream or when none comes.
  std::optional<std::string> ReadLine();
  // Exactly `size` bytes; nothing when fewer come.
  std::optional<std::string> ReadBytes(size_t size);
  // Whether the peer closes without sending anything more.
  bool ReadsEnd();
  // Shuts down our sending half only.
  void FinishSending();
  void Close();

 private:
  bool Fill();

  int fd_ = -1;
  std::string pending_;
};

// The file's content; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, std::string_view content);

}  // namespace halvoren::stand_in::test_support

#endif  // HALVOREN_STAND_IN_STAND_IN_PROCESS_H_
