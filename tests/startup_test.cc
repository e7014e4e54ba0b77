// Start-up as a user meets it: finding the control directory, reading the control record and
// the access token, checking and connecting the browser's channel. Every failure must be one
// exact stderr line (plus the JSON report in check mode) and the status of its kind.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_fd.h"
#include "json/json.h"
#include "support/fixtures.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

// What a failed run writes: the stderr line, the JSON line that check mode adds on stdout, and
// the exit status.
struct Report {
  std::string_view err;
  std::string_view check_out;
  int status;
};

constexpr Report kNoControlJson = {
    "halvoren_mcp_shim: The Halvoren browser is not running (no control.json).\n",
    R"({"error":"BROWSER_NOT_RUNNING","message":"The Halvoren browser is not running (no control.json).","ok":false})"
    "\n",
    2};
constexpr Report kControlDamaged = {
    "halvoren_mcp_shim: control.json is damaged. Restart the Halvoren browser.\n",
    R"({"error":"CONTROL_DAMAGED","message":"control.json is damaged. Restart the Halvoren browser.","ok":false})"
    "\n",
    1};
constexpr Report kNotRunning = {
    "halvoren_mcp_shim: The Halvoren browser is not running.\n",
    R"({"error":"BROWSER_NOT_RUNNING","message":"The Halvoren browser is not running.","ok":false})"
    "\n",
    2};
constexpr Report kProtocolMismatch = {
    "halvoren_mcp_shim: Protocol mismatch between the browser and this shim. Update the Halvoren "
    "browser.\n",
    R"({"error":"PROTOCOL_MISMATCH","message":"Protocol mismatch between the browser and this shim. Update the Halvoren browser.","ok":false})"
    "\n",
    1};
constexpr Report kUnexpectedChannel = {
    "halvoren_mcp_shim: control.json points to an unexpected channel.\n",
    R"({"error":"CHANNEL_FOREIGN","message":"control.json points to an unexpected channel.","ok":false})"
    "\n",
    1};
constexpr Report kChannelMissing = {
    "halvoren_mcp_shim: The browser channel is missing. Restart the Halvoren browser.\n",
    R"({"error":"CHANNEL_UNREACHABLE","message":"The browser channel is missing. Restart the Halvoren browser.","ok":false})"
    "\n",
    2};
constexpr Report kOtherUser = {
    "halvoren_mcp_shim: The browser channel belongs to another user.\n",
    R"({"error":"CHANNEL_FOREIGN","message":"The browser channel belongs to another user.","ok":false})"
    "\n",
    1};
constexpr Report kTokenMissing = {
    "halvoren_mcp_shim: control.token is missing. Restart the Halvoren browser.\n",
    R"({"error":"BROWSER_NOT_RUNNING","message":"control.token is missing. Restart the Halvoren browser.","ok":false})"
    "\n",
    2};
constexpr Report kConnectFailed = {
    "halvoren_mcp_shim: Could not connect to the browser channel.\n",
    R"({"error":"CHANNEL_UNREACHABLE","message":"Could not connect to the browser channel.","ok":false})"
    "\n",
    2};

constexpr uid_t kNobody = 65534;

// No start-up step may wait for anything; a shim that hangs is killed and shows as status 142.
void BoundHang() { ::alarm(10); }

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A socket bound at `path`; listening only when `listen` is set.
ScopedFd BindUnix(const std::string& path, bool listen) {
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd.get(), 16) != 0)) {
    std::abort();
  }
  return fd;
}

// A control directory in a fresh temporary directory, and how the shim is pointed at it: by the
// switch (its value may differ from the directory's path), or by HOME and TMPDIR.
class Scene {
 public:
  Scene() : dir_(root_.path()) { control_dir_switch = dir_; }

  const std::string& root() const { return root_.path(); }
  const std::string& dir() const { return dir_; }
  std::string File(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string Channel() const { return File("control.sock"); }

  // Puts the control files into `relative` below the root (created) and points the switch there.
  void MoveTo(const std::string& relative) {
    dir_ = root() + "/" + relative;
    std::filesystem::create_directories(dir_);
    control_dir_switch = dir_;
  }
  // A directory whose channel path "<dir>/control.sock" is exactly `length` bytes long.
  void MoveToChannelOfLength(size_t length) {
    const size_t name_length = length - root().size() - std::strlen("//control.sock");
    MoveTo(std::string(name_length, 'd'));
    ASSERT_EQ(Channel().size(), length);
  }

  void Record(std::string_view text) const { WriteFile(File("control.json"), text); }
  // A valid record naming the channel of this directory and this (live) test process.
  void LiveRecord(int protocol = 1) const { Record(RecordJson(Channel(), ::getpid(), protocol)); }
  void Token(std::string_view token = "secret-token") const {
    WriteFile(File("control.token"), token);
  }
  // A socket file nobody listens on, as a browser that died leaves behind.
  void StaleSocket() const { BindUnix(Channel(), false); }
  void StaleSocketOf(uid_t owner) const {
    StaleSocket();
    if (::chown(Channel().c_str(), owner, static_cast<gid_t>(-1)) != 0) std::abort();
  }
  // A socket at `name` whose listener lives as long as the scene.
  void LiveSocket(std::string_view name) { listeners_.push_back(BindUnix(File(name), true)); }
  void Fifo(std::string_view name) const {
    if (::mkfifo(File(name).c_str(), 0600) != 0) std::abort();
  }
  void Directory(std::string_view name) const { std::filesystem::create_directory(File(name)); }

  ShimRun Run(bool check_mode) const {
    ShimRun run{.env = env, .in_child = BoundHang, .working_dir = working_dir};
    if (check_mode) run.args.push_back("--halvoren-check");
    if (control_dir_switch) run.args.push_back("--halvoren-control-dir=" + *control_dir_switch);
    return run;
  }

  // How the run is pointed at the directory; nullopt leaves it to HOME and TMPDIR.
  std::optional<std::string> control_dir_switch;
  std::map<std::string, std::optional<std::string>> env;
  std::string working_dir;

 private:
  TempDir root_;
  std::string dir_;
  std::vector<ScopedFd> listeners_;
};

// The same directory reached through a ".." component.
std::string WithDotDot(const std::string& path) {
  return path + "/../" + std::filesystem::path(path).filename().string();
}

struct FailureCase {
  std::string_view name;
  std::function<void(Scene&)> set_up;
  Report expected;
};

void ExpectReported(const ShimResult& result, const Report& expected, bool check_mode) {
  EXPECT_EQ(result.err, expected.err);
  EXPECT_EQ(result.out, check_mode ? expected.check_out : "");
  EXPECT_EQ(result.status, expected.status);
}

// Each case in relay mode and in check mode, against one scene built for it.
void ExpectEachReported(std::span<const FailureCase> cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.set_up(scene);
    for (const bool check_mode : {false, true}) {
      SCOPED_TRACE(check_mode ? "check mode" : "relay mode");
      ExpectReported(RunShim(scene.Run(check_mode)), c.expected, check_mode);
    }
  }
}

// A valid record padded with trailing whitespace to exactly `size` bytes.
std::string PaddedRecord(const Scene& scene, size_t size) {
  std::string record = RecordJson(scene.Channel(), ::getpid());
  record.resize(size, ' ');
  return record;
}

TEST(StartupTest, ControlRecordFailures) {
  const FailureCase kCases[] = {
      {"no control.json", [](Scene& s) { s.Token(); }, kNoControlJson},
      {"control.json is a directory", [](Scene& s) { s.Directory("control.json"); },
       kNoControlJson},
      {"control.json of 65537 bytes, though valid JSON",
       [](Scene& s) { s.Record(PaddedRecord(s, 65537)); }, kNoControlJson},
      {"a '..' component in the switch value, though the file exists there",
       [](Scene& s) {
         s.LiveRecord();
         s.control_dir_switch = WithDotDot(s.dir());
       },
       kNoControlJson},
      {"not JSON", [](Scene& s) { s.Record("channel=/x pid=1"); }, kControlDamaged},
      {"empty control.json", [](Scene& s) { s.Record(""); }, kControlDamaged},
      {"an array", [](Scene& s) { s.Record("[]"); }, kControlDamaged},
      {"pid 0", [](Scene& s) { s.Record(RecordJson(s.Channel(), 0)); }, kControlDamaged},
      {"pid written as 1.0",
       [](Scene& s) { s.Record(R"({"channel":")" + s.Channel() + R"(","pid":1.0,"protocol":1})"); },
       kControlDamaged},
      {"protocol written as a string",
       [](Scene& s) { s.Record(R"({"channel":")" + s.Channel() + R"(","pid":1,"protocol":"1"})"); },
       kControlDamaged},
      {"pid of a process that has ended",
       [](Scene& s) { s.Record(RecordJson(s.Channel(), DeadPid())); }, kNotRunning},
      {"protocol 2 of a live browser", [](Scene& s) { s.LiveRecord(2); }, kProtocolMismatch},
      {"protocol 2 of an ended browser: liveness is judged first",
       [](Scene& s) { s.Record(RecordJson(s.Channel(), DeadPid(), 2)); }, kNotRunning},
  };
  ExpectEachReported(kCases);
}

TEST(StartupTest, ChannelCheckFailures) {
  // Each channel that differs from the expected path names a socket that would pass every
  // later check, so only the comparison can refuse it.
  const FailureCase kCases[] = {
      {"recorded channel with a trailing slash",
       [](Scene& s) {
         s.Record(RecordJson(s.Channel() + "/", ::getpid()));
         s.Token();
         s.StaleSocket();
       },
       kUnexpectedChannel},
      {"recorded channel in another letter case",
       [](Scene& s) {
         s.Record(RecordJson(s.dir() + "/Control.sock", ::getpid()));
         s.Token();
         s.StaleSocket();
       },
       kUnexpectedChannel},
      {"recorded channel with a './' component",
       [](Scene& s) {
         s.Record(RecordJson(s.dir() + "/./control.sock", ::getpid()));
         s.Token();
         s.StaleSocket();
       },
       kUnexpectedChannel},
      {"channel path of 104 bytes",
       [](Scene& s) {
         s.MoveToChannelOfLength(104);
         s.LiveRecord();
         s.Token();
         s.StaleSocket();
       },
       kUnexpectedChannel},
      {"unexpected channel and no token: the channel is judged first",
       [](Scene& s) { s.Record(RecordJson(s.dir() + "/other.sock", ::getpid())); },
       kUnexpectedChannel},
      {"nothing at the channel path",
       [](Scene& s) {
         s.LiveRecord();
         s.Token();
       },
       kChannelMissing},
      {"a symbolic link to a live socket",
       [](Scene& s) {
         s.LiveRecord();
         s.Token();
         s.LiveSocket("real.sock");
         ASSERT_EQ(::symlink("real.sock", s.Channel().c_str()), 0);
       },
       kChannelMissing},
      {"a regular file at the channel path",
       [](Scene& s) {
         s.LiveRecord();
         s.Token();
         WriteFile(s.Channel(), "");
       },
       kChannelMissing},
      {"a directory at the channel path",
       [](Scene& s) {
         s.LiveRecord();
         s.Token();
         s.Directory("control.sock");
       },
       kChannelMissing},
      {"a FIFO at the channel path",
       [](Scene& s) {
         s.LiveRecord();
         s.Token();
         s.Fifo("control.sock");
       },
       kChannelMissing},
      {"no socket and no token: the socket is judged first", [](Scene& s) { s.LiveRecord(); },
       kChannelMissing},
  };
  ExpectEachReported(kCases);
}

TEST(StartupTest, SocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a socket another owner needs root";
  const FailureCase kCases[] = {
      {"socket of another user",
       [](Scene& s) {
         s.LiveRecord();
         s.Token();
         s.StaleSocketOf(kNobody);
       },
       kOtherUser},
      {"socket of another user and no token: the owner is judged first",
       [](Scene& s) {
         s.LiveRecord();
         s.StaleSocketOf(kNobody);
       },
       kOtherUser},
  };
  ExpectEachReported(kCases);
}

TEST(StartupTest, TokenAndConnectFailures) {
  const FailureCase kCases[] = {
      {"no control.token",
       [](Scene& s) {
         s.LiveRecord();
         s.StaleSocket();
       },
       kTokenMissing},
      {"control.token of 4097 bytes",
       [](Scene& s) {
         s.LiveRecord();
         s.StaleSocket();
         s.Token(std::string(4097, 't'));
       },
       kTokenMissing},
      {"socket left behind with nobody listening",
       [](Scene& s) {
         s.LiveRecord();
         s.Token();
         s.StaleSocket();
       },
       kConnectFailed},
  };
  ExpectEachReported(kCases);
}

TEST(StartupTest, ChannelOwnerIsComparedWithTheEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the shim with another real user needs root";
  struct OwnerCase {
    std::string_view name;
    uid_t socket_owner;
    Report expected;
  };
  // The shim runs with real user nobody and effective user root.
  const OwnerCase kCases[] = {
      {"socket of the effective user passes", 0, kConnectFailed},
      {"socket of the real user is foreign", kNobody, kOtherUser},
  };
  for (const OwnerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.LiveRecord();
    scene.Token();
    scene.StaleSocketOf(c.socket_owner);
    ShimRun run = scene.Run(false);
    run.in_child = [] {
      BoundHang();
      if (::setresuid(kNobody, 0, 0) != 0) ::_exit(125);
    };
    ExpectReported(RunShim(run), c.expected, false);
  }
}

// A browser process that binds `path` as root and then turns into `uid` before it listens: the
// socket file stays root's, but whoever answers on it is another user. It writes "listening\n"
// to `report_fd` once connections can come, then "accepted:" and every byte the connection
// brings until it ends.
pid_t StartPeerThatDropsToUser(const std::string& path, uid_t uid, int report_fd) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::alarm(30);
  const ScopedFd listener = BindUnix(path, false);
  if (::setresuid(uid, uid, uid) != 0 || ::listen(listener.get(), 1) != 0) ::_exit(1);
  WriteString(report_fd, "listening\n");
  const ScopedFd connection(::accept(listener.get(), nullptr, nullptr));
  WriteString(report_fd, "accepted:");
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(connection.get(), buffer, sizeof buffer)) > 0) {
    WriteString(report_fd, std::string_view(buffer, static_cast<size_t>(got)));
  }
  ::_exit(0);
}

TEST(StartupTest, PeerOfAnotherUserBehindOurOwnSocketFileGetsNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a listener of another user behind a root socket needs root";
  }
  for (const bool check_mode : {false, true}) {
    SCOPED_TRACE(check_mode ? "check mode" : "relay mode");
    Scene scene;
    scene.LiveRecord();
    scene.Token();
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const ScopedFd report_read(report[0]);
    const pid_t peer = StartPeerThatDropsToUser(scene.Channel(), kNobody, report[1]);
    ::close(report[1]);
    std::string line;
    ASSERT_TRUE(ReadLineFrom(report_read.get(), line));
    ASSERT_EQ(line, "listening");

    ExpectReported(RunShim(scene.Run(check_mode)), kOtherUser, check_mode);
    // The shim did connect, and closed again without a single byte: no hello, no token.
    EXPECT_EQ(ReadAllFrom(report_read.get()), "accepted:");
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
  }
}

struct AdmittedCase {
  std::string_view name;
  std::function<void(Scene&)> set_up;
  std::string expected_token;
};

TEST(StartupTest, RunsThatPassEveryCheckReachTheBrowser) {
  const std::string kToken4096(4096, 't');
  const AdmittedCase kCases[] = {
      {"a plain control directory",
       [](Scene& s) {
         s.LiveRecord();
         s.Token("secret");
       },
       "secret"},
      {"token trimmed of ASCII whitespace at both ends",
       [](Scene& s) {
         s.LiveRecord();
         s.Token(" \tsec ret\r\n");
       },
       "sec ret"},
      {"token of exactly 4096 bytes",
       [&](Scene& s) {
         s.LiveRecord();
         s.Token(kToken4096);
       },
       kToken4096},
      {"control.json of exactly 65536 bytes",
       [](Scene& s) {
         s.Record(PaddedRecord(s, 65536));
         s.Token("secret");
       },
       "secret"},
      {"channel path of 103 bytes",
       [](Scene& s) {
         s.MoveToChannelOfLength(103);
         s.LiveRecord();
         s.Token("secret");
       },
       "secret"},
      {"switch value '.' reads the working directory and a relative channel",
       [](Scene& s) {
         s.control_dir_switch = ".";
         s.working_dir = s.dir();
         s.Record(RecordJson("control.sock", ::getpid()));
         s.Token("secret");
       },
       "secret"},
      {"no switch: the default directory under HOME",
       [](Scene& s) {
         s.MoveTo(".local/share/halvoren-browser");
         s.control_dir_switch.reset();
         s.env["HOME"] = s.root();
         s.LiveRecord();
         s.Token("secret");
       },
       "secret"},
      {"no switch, HOME with a '..' component: its canonical form",
       [](Scene& s) {
         s.MoveTo(".local/share/halvoren-browser");
         s.control_dir_switch.reset();
         s.env["HOME"] = WithDotDot(s.root());
         s.LiveRecord();
         s.Token("secret");
       },
       "secret"},
  };
  for (const AdmittedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.set_up(scene);
    std::string hello;
    ShimResult result;
    {
      // Ended by its destructor, which also stops the wait of a browser nobody connects to.
      const ScriptedBrowser browser(scene.Channel(), [&hello](int fd) {
        if (ReadLineFrom(fd, hello)) WriteString(fd, "{\"result\":{}}\n");
      });
      result = RunShim(scene.Run(false));
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    std::optional<JsonValue> request = ParseJson(hello);
    const JsonObject* object = request ? AsObject(*request) : nullptr;
    const std::string* token = object ? StringAtPath(*object, "params.token") : nullptr;
    ASSERT_NE(token, nullptr) << hello;
    EXPECT_EQ(*token, c.expected_token);
  }
}

}  // namespace
}  // namespace halvoren::test_support
