// What a client meets when relay mode cannot start: the usual line on standard error, and every
// request it writes answered with a JSON-RPC error that says the same, so that the client can
// show the user why instead of "connection closed".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_fd.h"
#include "stand_in_process.h"
#include "support/failing_starts.h"
#include "support/fixtures.h"
#include "support/peers.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

// A request of each era and a notification between them, as current clients open a session:
// the stateless discovery first, then the stateful fallback.
constexpr std::string_view kOpening =
    R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{"_meta":{}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})"
    "\n"
    R"({"jsonrpc":"2.0","id":"init-1","method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";

std::string NotRunningAnswer(std::string_view id) {
  return ErrorAnswer(id, "BROWSER_NOT_RUNNING",
                     "The Halvoren browser is not running (no control.json).");
}

// A pid that no process has: above the kernel's largest.
constexpr int kDeadPid = 2147483600;

constexpr std::string_view kNotRunningLine =
    "halvoren_mcp_shim: The Halvoren browser is not running (no control.json).\n";

// Every start-up failure of relay mode, each met by the same opening.
TEST(FailureAnswers, EveryStartUpFailureAnswersEachRequestInOrder) {
  for (const FailingStart& start : FailingStarts()) {
    SCOPED_TRACE(start.name);
    const TempDir dir;
    const std::shared_ptr<void> browser = start.prepare(dir);
    const ShimResult result = RunShim(
        {.args = {"--halvoren-control-dir=" + dir.path()}, .stdin_bytes = std::string(kOpening)});
    EXPECT_EQ(result.err, "halvoren_mcp_shim: " + std::string(start.message) + "\n");
    EXPECT_EQ(result.out, ErrorAnswer("0", start.code, start.answer_message) +
                              ErrorAnswer(R"("init-1")", start.code, start.answer_message));
    EXPECT_EQ(result.status, start.status);
  }
}

// Which lines are requests, and how their ids come back.
TEST(FailureAnswers, OnlyRequestsAreAnsweredWithTheirOwnId) {
  const std::string long_request =
      R"({"id":9,"method":"tools/call","params":{"pad":")" + std::string(1 << 20, 'x') + "\"}}\n";
  const struct {
    std::string_view name;
    std::string input;
    std::string out;
  } cases[] = {
      {"notifications only",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n"
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"
       "\n",
       ""},
      {"responses and lines that are not JSON",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n"
       "{\"id\":5,\"error\":{\"code\":1,\"message\":\"no\"}}\n"
       "not json\n\n{\"id\":6,\"method\":\"m\",}\n{\"id\":7,\"method\":\"m\"\n"
       "{\"id\":8,\"method\":\"m\"} {}\n",
       ""},
      {"ids that cannot be answered",
       "{\"id\":null,\"method\":\"m\"}\n{\"id\":{\"n\":1},\"method\":\"m\"}\n"
       "{\"id\":[1],\"method\":\"m\"}\n{\"id\":1,\"method\":2}\n",
       ""},
      {"a line over the cap", long_request + "{\"id\":10,\"method\":\"m\"}\n",
       NotRunningAnswer("10")},
      {"ids in every form",
       "{\"method\":\"m\",\"id\":\"a\\/b\\u0041\\n\"}\n{\"id\":-2147483648,\"method\":\"m\"}\n"
       "{\"id\":12345678901234,\"method\":\"m\"}\n{\"id\":2.50e1,\"method\":\"m\"}\n"
       "{\"id\":1,\"id\":\"last\",\"method\":\"m\",\"params\":{\"id\":99,\"method\":\"x\"}}\r\n",
       NotRunningAnswer(R"("a/bA\n")") + NotRunningAnswer("-2147483648") +
           NotRunningAnswer("12345678901234") + NotRunningAnswer("2.50e1") +
           NotRunningAnswer(R"("last")")},
      {"a batch",
       "[{\"id\":1,\"method\":\"a\"},{\"method\":\"n\"},{\"id\":2,\"result\":0},"
       "{\"id\":\"b\",\"method\":\"b\"}]\n[{\"method\":\"n\"}]\n",
       // A char first: GCC 12's -Wrestrict misreads a one-byte literal there in Release builds.
       '[' + NotRunningAnswer("1").substr(0, NotRunningAnswer("1").size() - 1) + ',' +
           NotRunningAnswer(R"("b")").substr(0, NotRunningAnswer(R"("b")").size() - 1) + "]\n"},
      {"a last line without its line feed", "{\"id\":1,\"method\":\"m\"}", ""},
      // Lines read by the strict reader's rule: a byte order mark may open one; a string that
      // is no UTF-8, a lone surrogate or a number past a double's range make no request.
      {"the strict reader's rule",
       "\xEF\xBB\xBF{\"id\":0,\"method\":\"\"}\n{\"id\":1,\"method\":\"\xC0\xAF\"}\n"
       "{\"id\":2,\"method\":\"\\ud800\"}\n{\"id\":1e999,\"method\":\"m\"}\n"
       "{\"\\u0069d\":3,\"method\":\"m\"}\n",
       NotRunningAnswer("0") + NotRunningAnswer("3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const ShimResult result =
        RunShim({.args = {"--halvoren-control-dir=" + dir.path()}, .stdin_bytes = c.input});
    EXPECT_EQ(result.err, kNotRunningLine);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 2);
  }
}

// Lines split anywhere, even one byte at a time, are the same lines.
TEST(FailureAnswers, LinesSplitAcrossWritesAreAnsweredWhole) {
  const TempDir dir;
  ShimProcess shim({.args = {"--halvoren-control-dir=" + dir.path()}});
  for (const char byte : kOpening) ASSERT_TRUE(WriteString(shim.in(), std::string_view(&byte, 1)));
  shim.CloseIn();
  EXPECT_EQ(ReadAllFrom(shim.out()), NotRunningAnswer("0") + NotRunningAnswer(R"("init-1")"));
  EXPECT_EQ(shim.Wait(), 2);
}

// Check mode never reads standard input: its report is the answer.
TEST(FailureAnswers, CheckModeIsUnchanged) {
  const TempDir dir;
  const ShimResult result =
      RunShim({.args = {"--halvoren-control-dir=" + dir.path(), "--halvoren-check"},
               .stdin_bytes = std::string(kOpening)});
  EXPECT_EQ(result.err, kNotRunningLine);
  EXPECT_EQ(
      result.out,
      R"({"error":"BROWSER_NOT_RUNNING","message":"The Halvoren browser is not running (no control.json).","ok":false})"
      "\n");
  EXPECT_EQ(result.status, 2);
}

// A person who runs the shim by hand gets the line and the prompt back, not a wait.
TEST(FailureAnswers, TerminalInputEndsTheRunAtOnce) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  const ScopedFd controller_owner(controller);
  const ScopedFd terminal_owner(terminal);
  const TempDir dir;
  // Descriptors above 2 are closed in the child before it runs this: open the terminal anew.
  const std::string terminal_name = ::ttyname(terminal);
  ShimProcess shim({.args = {"--halvoren-control-dir=" + dir.path()}, .in_child = [terminal_name] {
                      const int fd = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
                      if (fd < 0 || ::dup2(fd, 0) != 0) ::_exit(125);
                    }});
  // Requests keep coming on the terminal, far more often than the idle time: a shim that read
  // it would answer them and never fall idle, so that its end shows it did not read.
  ASSERT_EQ(::fcntl(controller, F_SETFL, O_NONBLOCK), 0);
  const std::string request = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n";
  const timespec pause = {.tv_sec = 0, .tv_nsec = 100'000'000};
  for (int typed = 0; !shim.HasEnded() && typed < 600; ++typed) {
    // A terminal nobody reads fills up; what does not fit is not needed.
    [[maybe_unused]] const ssize_t written = ::write(controller, request.data(), request.size());
    ::nanosleep(&pause, nullptr);
  }
  EXPECT_EQ(shim.Wait(), 2);
  EXPECT_EQ(ReadAllFrom(shim.out()), "");
  EXPECT_EQ(ReadAllFrom(shim.err()), kNotRunningLine);
}

// A caller that never writes and never closes does not keep the process for ever.
TEST(FailureAnswers, SilentOpenInputEndsAfterTheIdleTime) {
  const TempDir dir;
  const ShimResult result =
      RunShim({.args = {"--halvoren-control-dir=" + dir.path()}, .keep_stdin_open = true});
  EXPECT_EQ(result.err, kNotRunningLine);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

// For ShimRun::in_child: the shim sees `user_file` as /etc/passwd, in a mount namespace of its
// own, which needs root; it exits with kNoMountNamespace where none can be had.
constexpr int kNoMountNamespace = 125;
std::function<void()> WithUserFile(const std::string& user_file) {
  return [user_file] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(user_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoMountNamespace);
    }
  };
}

// A client that starts servers without HOME: the browser published under the home that the
// user file names. The test puts its own user file in place of /etc/passwd in a mount namespace
// of the shim's alone, which needs root.
TEST(FailureAnswers, WithoutHomeTheUserFileHomeIsSearched) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const TempDir home;
  const TempDir tmpdir;
  const std::string control_dir = home.path() + "/.local/share/halvoren-browser";
  std::filesystem::create_directories(control_dir);
  // A damaged record there: its report shows which directory was read.
  WriteFile(control_dir + "/control.json", "{}");
  const TempDir fixture;
  WriteFile(fixture.File("passwd"),
            "# comment\nother:x:" + std::to_string(::geteuid() + 1) +
                ":0::/nowhere:/bin/sh\nme:x:" + std::to_string(::geteuid()) + ":0::" + home.path() +
                ":/bin/sh\n",
            0644);
  const auto in_namespace = WithUserFile(fixture.File("passwd"));
  const std::string damaged =
      "halvoren_mcp_shim: control.json is damaged. Restart the Halvoren browser.\n";
  const struct {
    std::string_view name;
    std::map<std::string, std::optional<std::string>> env;
    bool record_under_tmpdir;
    std::string err;
  } cases[] = {
      {"HOME unset", {{"HOME", std::nullopt}, {"TMPDIR", tmpdir.path()}}, false, damaged},
      {"HOME empty", {{"HOME", ""}, {"TMPDIR", tmpdir.path()}}, false, damaged},
      // The usual rules still come first.
      {"a record under TMPDIR",
       {{"HOME", std::nullopt}, {"TMPDIR", tmpdir.path()}},
       true,
       "halvoren_mcp_shim: The Halvoren browser is not running.\n"},
      {"HOME set", {{"HOME", tmpdir.path()}}, false, std::string(kNotRunningLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tmp_control_dir = tmpdir.path() + "/.local/share/halvoren-browser";
    std::filesystem::remove_all(tmpdir.path() + "/.local");
    if (c.record_under_tmpdir) {
      std::filesystem::create_directories(tmp_control_dir);
      WriteFile(tmp_control_dir + "/control.json",
                RecordJson(tmp_control_dir + "/control.sock", kDeadPid));
    }
    const ShimResult result = RunShim({.env = c.env, .in_child = in_namespace});
    // In a chroot "/" is no mount point, and without a private "/" the bind mount would reach
    // the host's own mounts: the test does not run there.
    if (result.status == kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result.err, c.err);
  }
}

// Anyone may make /tmp/.local/share/halvoren-browser before the user's browser does. A record
// there that is not the user's own does not hide the browser running under the user's home; with
// HOME or the switch, or with nothing under the home, that directory is read as before.
TEST(FailureAnswers, APlantedDirectoryDoesNotHideTheUsersBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and another user's files need root";
  constexpr uid_t kOther = 65534;
  const TempDir home;
  const TempDir tmpdir;
  const TempDir fixture;
  WriteFile(fixture.File("passwd"),
            "me:x:" + std::to_string(::geteuid()) + ":0::" + home.path() + ":/bin/sh\n", 0644);
  const std::string planted = tmpdir.path() + "/.local/share/halvoren-browser";
  std::filesystem::create_directories(planted);
  // The planter's browser: a live process and a socket of theirs.
  WriteFile(planted + "/control.json", RecordJson(planted + "/control.sock", ::getpid()));
  const ScopedFd planted_socket(ListenUnix(planted + "/control.sock"));
  ASSERT_TRUE(planted_socket.valid());
  ASSERT_EQ(::chown((planted + "/control.sock").c_str(), kOther, kOther), 0);
  stand_in::test_support::StandIn browser(
      {"--control-dir=" + home.path() + "/.local/share/halvoren-browser"});
  ASSERT_TRUE(browser.ready()) << browser.Errors();

  const std::string ok = R"({"browserVersion":")";
  const std::string foreign = "halvoren_mcp_shim: The browser channel belongs to another user.\n";
  const std::map<std::string, std::optional<std::string>> no_home = {{"HOME", std::nullopt},
                                                                     {"TMPDIR", tmpdir.path()}};
  const struct {
    std::string_view name;
    bool dir_foreign;
    bool record_foreign;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    bool finds_browser;
  } cases[] = {
      {"directory and record of another user", true, true, no_home, {}, true},
      {"directory of another user", true, false, no_home, {}, true},
      {"record of another user", false, true, no_home, {}, true},
      // The user's own record under TMPDIR still comes first.
      {"directory and record ours", false, false, no_home, {}, false},
      {"HOME set", true, true, {{"HOME", tmpdir.path()}}, {}, false},
      {"the switch", true, true, no_home, {"--halvoren-control-dir=" + planted}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uid_t dir_owner = c.dir_foreign ? kOther : ::geteuid();
    const uid_t record_owner = c.record_foreign ? kOther : ::geteuid();
    ASSERT_EQ(::chown(planted.c_str(), dir_owner, dir_owner), 0);
    ASSERT_EQ(::chown((planted + "/control.json").c_str(), record_owner, record_owner), 0);
    std::vector<std::string> args = c.args;
    args.push_back("--halvoren-check");
    const ShimResult result =
        RunShim({.args = args, .env = c.env, .in_child = WithUserFile(fixture.File("passwd"))});
    if (result.status == kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
    if (c.finds_browser) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out.substr(0, ok.size()), ok);
      EXPECT_NE(result.out.find(R"("ok":true,"tools":23})"), std::string::npos) << result.out;
      EXPECT_EQ(result.status, 0);
    } else {
      EXPECT_EQ(result.err, foreign);
      EXPECT_EQ(result.status, 1);
    }
  }

  // Nothing under the home: the planted directory is the one there is to report on.
  ASSERT_EQ(browser.Stop(SIGTERM), 0);
  ASSERT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
  const ShimResult result =
      RunShim({.env = no_home, .in_child = WithUserFile(fixture.File("passwd"))});
  EXPECT_EQ(result.err, foreign);
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace halvoren::test_support
