// --halvoren-doctor as a person at a terminal meets it: the whole story on standard output, byte
// for byte once the paths, pids and times that change from run to run are replaced by names;
// nothing on standard error; the exit status of the failed step's row, as check mode has it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/version.h"
#include "base/scoped_fd.h"
#include "stand_in_process.h"
#include "support/browser_scripts.h"
#include "support/failing_starts.h"
#include "support/fixtures.h"
#include "support/peers.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

using stand_in::test_support::StandIn;

constexpr uid_t kNobody = 65534;

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string OwnCommandName() {
  std::string name = ReadWholeFile("/proc/self/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// What changes from run to run, given its name: DIR (the control directory), HOME, PID (the
// browser's), U (our uid), SHIM (the binary), VERSION, TEST (this test's command name), ADDR
// (the channel's address length) and T (a time in milliseconds).
struct Names {
  std::string dir;
  std::string home;
  pid_t pid = 0;
};

std::string Normalize(std::string out, const Names& names) {
  out = Replace(std::move(out), ShimPath(), "SHIM");
  if (!names.dir.empty()) {
    out = Replace(std::move(out),
                  "of " + std::to_string(names.dir.size() + sizeof "/control.sock") + " bytes",
                  "of ADDR bytes");
    out = Replace(std::move(out), names.dir, "DIR");
  }
  out = Replace(std::move(out), names.home, "HOME");
  out = Replace(std::move(out), "pid " + std::to_string(names.pid) + " ", "pid PID ");
  out = Replace(std::move(out), std::string(kReleaseVersion) + " doctor", "VERSION doctor");
  out = Replace(std::move(out), ", " + OwnCommandName() + ")", ", TEST)");
  out = std::regex_replace(out, std::regex("uid " + std::to_string(::geteuid()) + "\\b"), "uid U");
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9] ms"), "T ms");
}

constexpr std::string_view kHeading =
    "halvoren_mcp_shim VERSION doctor, as uid U: the start-up, step by step, as a run makes it\n";

constexpr std::string_view kSwitchChoice =
    "  passed  control directory: \"DIR\", from the --halvoren-control-dir switch\n";

// The steps up to the hello against a stand-in in DIR.
constexpr std::string_view kStandInUpToHello =
    "  passed  control.json: \"DIR/control.json\": pid PID (running, halvoren_stand_), protocol "
    "1, channel \"DIR/control.sock\"\n"
    "  passed  channel: \"DIR/control.sock\": a socket of uid U (yours), an address of ADDR bytes "
    "(at most 104)\n"
    "  passed  control.token: \"DIR/control.token\": present, 65 bytes, owner uid U (yours), mode "
    "0600\n"
    "  passed  connect: answered by pid PID (control.json's), uid U (yours)\n"
    "  passed  hello: accepted by browser version \"halvoren-stand-in/1.0.0\"\n";

constexpr std::string_view kBothEras =
    "  passed  server/discover: answered; versions 2026-07-28\n"
    "  passed  tools/list, stateless: 23 tools in T ms\n"
    "  passed  initialize: protocol version 2025-06-18\n"
    "  passed  tools/list, session: 23 tools in T ms\n"
    "  Every step passed: a run from this terminal reaches the browser.\n";

constexpr std::string_view kClientViewOfTheSwitch =
    "\n"
    "As a client will launch it\n"
    "  passed  with only PATH (no HOME, no TMPDIR): \"DIR\", from the --halvoren-control-dir "
    "switch: the same as here\n"
    "  passed  without TMPDIR: \"DIR\", from the --halvoren-control-dir switch: the same as here\n";

// The registration section, the shim's arguments in each command being `arguments`.
std::string Registration(std::string_view arguments) {
  const std::string args(arguments);
  const std::string gemini_args = args.empty() ? "" : " --" + args;
  const std::string vs_code_args = args.empty() ? "[]" : "[\"" + args.substr(1) + "\"]";
  return "\n"
         "To register it (commands ready to paste)\n"
         "  Claude Code: claude mcp add --scope user halvoren-browser -- SHIM" +
         args + "\n" + "  Codex CLI: codex mcp add halvoren-browser -- SHIM" + args + "\n" +
         "  Gemini CLI: gemini mcp add --scope user halvoren-browser SHIM" + gemini_args + "\n" +
         "  Cline CLI: cline mcp add halvoren-browser --yes -- SHIM" + args + "\n" +
         "  opencode: opencode mcp add halvoren-browser -- SHIM" + args + "\n" +
         "  VS Code: code --add-mcp '{\"args\":" + vs_code_args +
         ",\"command\":\"SHIM\",\"name\":\"halvorenBrowser\",\"type\":\"stdio\"}'\n"
         "  Claude Desktop: an entry in its settings, see \"Claude Desktop\" in clients.md\n"
         "  Cursor: an entry in its settings, see \"Cursor\" in clients.md\n"
         "  Windsurf / Devin Desktop: an entry in its settings, see \"Windsurf / Devin Desktop\" "
         "in "
         "clients.md\n"
         "  Zed: an entry in its settings, see \"Zed\" in clients.md\n"
         "  Cline (the extension): an entry in its settings, see \"Cline\" in clients.md\n"
         "  Continue: an entry in its settings, see \"Continue\" in clients.md\n"
         "  JetBrains IDEs: an entry in its settings, see \"JetBrains IDEs\" in clients.md\n"
         "  clients.md: docs/ of the source, /usr/share/doc/halvoren-mcp-shim/ from the package, "
         "beside README.md in a release tarball\n";
}

// A control directory made for one case, whatever keeps its browser alive, and the browser's pid.
struct Setting {
  std::string dir;
  std::shared_ptr<void> holder;
  pid_t pid = 0;
};

Setting StandInSetting(std::vector<std::string> extra = {}) {
  auto root = std::make_shared<TempDir>();
  const std::string dir = root->File("cd");
  extra.insert(extra.begin(), "--control-dir=" + dir);
  auto stand_in = std::make_shared<StandIn>(extra);
  EXPECT_TRUE(stand_in->ready());
  const pid_t pid = stand_in->pid();
  // The stand-in goes first, then its directory.
  return {dir,
          std::make_shared<std::pair<std::shared_ptr<TempDir>, std::shared_ptr<StandIn>>>(root,
                                                                                          stand_in),
          pid};
}

Setting DirSetting(const std::function<void(const TempDir&)>& fill) {
  auto dir = std::make_shared<TempDir>();
  fill(*dir);
  return {dir->path(), dir, ::getpid()};
}

// A browser of this process that answers the hello with `reply`.
Setting HelloAnswering(std::string reply) {
  auto dir = std::make_shared<FakeBrowserDir>(
      [reply = std::move(reply)](int fd) { AnswerHello(fd, reply); });
  return {dir->path(), dir, ::getpid()};
}

// A browser of this process that answers each line the shim sends with the next of `answers`.
Setting LinesAnswering(std::vector<std::string> answers) {
  auto received = std::make_shared<std::string>();
  auto dir = std::make_shared<FakeBrowserDir>(AnswerLines(std::move(answers), *received));
  // The browser goes first, then what it writes into.
  return {
      dir->path(),
      std::make_shared<std::pair<std::shared_ptr<std::string>, std::shared_ptr<FakeBrowserDir>>>(
          received, dir),
      ::getpid()};
}

ScopedFd SocketOf(const std::string& path, uid_t owner) {
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
    std::abort();
  }
  return fd;
}

// No run of the output, eight bytes long or the whole token if shorter, is a piece of the token.
void ExpectNoPartOfToken(const std::string& out, const std::string& token_file) {
  std::string token = ReadWholeFile(token_file);
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  if (token.empty()) return;
  const size_t window = std::min<size_t>(8, token.size());
  for (size_t at = 0; at + window <= token.size(); ++at) {
    ASSERT_EQ(out.find(token.substr(at, window)), std::string::npos)
        << "a piece of the token at " << at;
  }
}

struct Story {
  std::string_view name;
  std::function<Setting()> set_up;
  std::string walk;
  int status;
  bool needs_root = false;
};

TEST(Doctor, TellsTheStartUpStepByStepAndStopsAtTheFirstFailure) {
  const std::string stops_not_running =
      "          A run stops here with \"The Halvoren browser is not running (no "
      "control.json).\" (BROWSER_NOT_RUNNING, exit status 2).\n";
  const std::string record_of_this_test =
      "  passed  control.json: \"DIR/control.json\": pid PID (running, TEST), protocol 1, channel "
      "\"DIR/control.sock\"\n";
  const std::string up_to_connect_of_this_test =
      record_of_this_test +
      "  passed  channel: \"DIR/control.sock\": a socket of uid U (yours), an address of ADDR "
      "bytes (at most 104)\n"
      "  passed  control.token: \"DIR/control.token\": present, 12 bytes, owner uid U (yours), "
      "mode 0600\n"
      "  passed  connect: answered by pid PID (control.json's), uid U (yours)\n";
  const Story stories[] = {
      {"a working stand-in: every step, with the paths", [] { return StandInSetting(); },
       std::string(kStandInUpToHello) + std::string(kBothEras), 0},
      {"no browser", [] { return DirSetting([](const TempDir&) {}); },
       "  failed  control.json: nothing at \"DIR/control.json\"\n" + stops_not_running +
           "          Start the Halvoren browser; if it is running, check that "
           "--halvoren-control-dir= names the directory it publishes in.\n",
       2},
      {"a FIFO in control.json's place",
       [] {
         return DirSetting([](const TempDir& dir) {
           ASSERT_EQ(::mkfifo(dir.File("control.json").c_str(), 0600), 0);
         });
       },
       "  failed  control.json: \"DIR/control.json\" is a FIFO, not a regular file\n" +
           stops_not_running +
           "          Something else than the browser's control record is in its place: remove "
           "it, then restart the Halvoren browser.\n",
       2},
      {"a damaged record",
       [] {
         return DirSetting([](const TempDir& dir) { WriteFile(dir.File("control.json"), "{}"); });
       },
       "  failed  control.json: \"DIR/control.json\" (2 bytes) is no control record: it needs a "
       "non-empty \"channel\" string, a \"pid\" above 0 and a whole-number \"protocol\"\n"
       "          A run stops here with \"control.json is damaged. Restart the Halvoren "
       "browser.\" (CONTROL_DAMAGED, exit status 1).\n"
       "          Restart the Halvoren browser so that it writes control.json again, and leave "
       "the control directory's files alone.\n",
       1},
      {"a channel of another user",
       [] {
         auto dir = std::make_shared<TempDir>();
         WriteFile(dir->File("control.json"), RecordJson(dir->File("control.sock"), ::getpid()));
         WriteFile(dir->File("control.token"), "secret-token");
         auto socket = std::make_shared<ScopedFd>(SocketOf(dir->File("control.sock"), kNobody));
         return Setting{
             dir->path(),
             std::make_shared<std::pair<std::shared_ptr<TempDir>, std::shared_ptr<ScopedFd>>>(
                 dir, socket),
             ::getpid()};
       },
       record_of_this_test +
           "  failed  channel: \"DIR/control.sock\" is a socket of uid 65534 (you are uid U)\n"
           "          A run stops here with \"The browser channel belongs to another user.\" "
           "(CHANNEL_FOREIGN, exit status 1).\n"
           "          These are another user's files: run the client as the user who runs the "
           "browser (not through sudo, not as root for a user's browser).\n",
       1, true},
      {"a refused hello",
       [] {
         return HelloAnswering(
             R"({"jsonrpc":"2.0","id":"hv-hello","error":{"code":-32001,"message":"MCP access is turned off"}})");
       },
       up_to_connect_of_this_test +
           "  failed  hello: refused: \"MCP access is turned off\"\n"
           "          A run stops here with \"hello failed: MCP access is turned off\" "
           "(HELLO_FAILED, exit status 1).\n"
           "          Follow the browser's reason; for \"bad token\", restart the browser so that "
           "its token file and the running browser match again.\n",
       1},
      {"a refusal that quotes a piece of the token: the piece hidden, here and in the run's "
       "message",
       [] {
         return HelloAnswering(
             R"j({"jsonrpc":"2.0","id":"hv-hello","error":{"message":"bad token secret-t... (secret)"}})j");
       },
       up_to_connect_of_this_test +
           "  failed  hello: refused: \"bad token [token]... (secret)\"\n"
           "          A run stops here with \"hello failed: bad token [token]... (secret)\" "
           "(HELLO_FAILED, exit status 1).\n"
           "          Follow the browser's reason; for \"bad token\", restart the browser so that "
           "its token file and the running browser match again.\n",
       1},
      {"a refusal in control bytes, C1 and bidirectional ones too: escaped, in the run's message "
       "too",
       [] {
         return HelloAnswering(
             R"({"jsonrpc":"2.0","id":"hv-hello","error":{"message":"bad\u001b[2J\nline\u009b31m\u202eevil"}})");
       },
       up_to_connect_of_this_test +
           "  failed  hello: refused: \"bad\\x1b[2J\\nline\\xc2\\x9b31m\\xe2\\x80\\xaeevil\"\n"
           "          A run stops here with \"hello failed: "
           "bad\\x1b[2J\\nline\\xc2\\x9b31m\\xe2\\x80\\xaeevil\" (HELLO_FAILED, exit status 1).\n"
           "          Follow the browser's reason; for \"bad token\", restart the browser so that "
           "its token file and the running browser match again.\n",
       1},
      {"a browser that quotes the token in its versions and its error: each quote hidden",
       [] {
         return LinesAnswering(
             {R"j({"id":"hv-hello","result":{"browserVersion":"v1\u009b (secret-t)\u2066"}})j"
              "\n",
              R"({"id":"hv-doctor-discover","result":{"supportedVersions":["2026-07-28","secret-token"]}})"
              "\n",
              R"({"id":"hv-doctor-tools","error":{"code":-32602,"message":"token ret-toke unknown"}})"
              "\n"});
       },
       up_to_connect_of_this_test +
           "  passed  hello: accepted by browser version \"v1\\xc2\\x9b "
           "([token])\\xe2\\x81\\xa6\"\n"
           "  passed  server/discover: answered; versions 2026-07-28, [token]\n"
           "  failed  tools/list, stateless: answered with error -32602, \"token [token] "
           "unknown\"\n"
           "          A run stops here with \"The browser's tool list is not the one this shim "
           "expects.\" (MCP_FAILED, exit status 1).\n"
           "          The browser and this shim are from different releases: update both.\n",
       1},
      {"a browser that quotes the token in each error and in its protocol version: each quote "
       "hidden",
       [] {
         return LinesAnswering(
             {std::string(kAdmitReply),
              R"({"id":"hv-doctor-discover","error":{"code":-32601,"message":"no secret-token here"}})"
              "\n",
              R"({"id":"hv-check-init","result":{"protocolVersion":"2025-06-18+secret-token"}})"
              "\n",
              R"({"id":"hv-check-tools","error":{"code":-32000,"message":"secret-token?secret-token"}})"
              "\n"});
       },
       up_to_connect_of_this_test +
           "  passed  hello: accepted; the reply names no browser version\n"
           "  note    server/discover: not answered: error -32601, \"no [token] here\"; the "
           "browser "
           "does not speak the stateless era\n"
           "          Clients of that era fall back to a session opened with initialize, "
           "below.\n"
           "  passed  initialize: protocol version 2025-06-18+[token]\n"
           "  failed  tools/list, session: answered with error -32000, \"[token]?[token]\"\n"
           "          A run stops here with \"The browser's tool list is not the one this shim "
           "expects.\" (MCP_FAILED, exit status 1).\n"
           "          The browser and this shim are from different releases: update both.\n",
       1},
      {"a browser that hangs up after the hello: no claim about its era",
       [] { return HelloAnswering(R"({"jsonrpc":"2.0","id":"hv-hello","result":{}})"); },
       up_to_connect_of_this_test +
           "  passed  hello: accepted; the reply names no browser version\n"
           "  note    server/discover: not answered: no reply within 15 s, or the browser closed "
           "the connection\n"
           "          Check mode does not ask it; initialize, below, is the step a run takes.\n"
           "  failed  initialize: no reply within 15 s, or the browser closed the connection\n"
           "          A run stops here with \"The browser did not answer initialize.\" "
           "(MCP_FAILED, "
           "exit status 1).\n"
           "          The browser's MCP server is busy or hung: restart the Halvoren browser.\n",
       1},
      {"a channel path too long for a socket address",
       [] {
         auto root = std::make_shared<TempDir>();
         // The channel's path 104 bytes long: its address, with the terminating zero, one too many.
         const std::string dir =
             root->File(std::string(104 - sizeof "/control.sock" - root->path().size(), 'x'));
         std::filesystem::create_directory(dir);
         WriteFile(dir + "/control.json", RecordJson(dir + "/control.sock", ::getpid()));
         return Setting{dir, root, ::getpid()};
       },
       record_of_this_test +
           "  failed  channel: \"DIR/control.sock\" needs an address of ADDR bytes (at most 104)\n"
           "          A run stops here with \"control.json points to an unexpected channel.\" "
           "(CHANNEL_FOREIGN, exit status 1).\n"
           "          The path is too long for a Unix socket address: give the browser and the "
           "shim (--halvoren-control-dir=) a control directory with a shorter path.\n",
       1},
      {"a browser that does not speak the stateless era",
       [] { return StandInSetting({"--sessions-only"}); },
       std::string(kStandInUpToHello) +
           "  note    server/discover: not answered: error -32601, \"Method not found: "
           "server/discover\"; the browser does not speak the stateless era\n"
           "          Clients of that era fall back to a session opened with initialize, "
           "below.\n"
           "  passed  initialize: protocol version 2025-06-18\n"
           "  passed  tools/list, session: 23 tools in T ms\n"
           "  Every step passed: a run from this terminal reaches the browser.\n",
       0},
      {"a browser of another release", [] { return StandInSetting({"--tools=22"}); },
       std::string(kStandInUpToHello) +
           "  passed  server/discover: answered; versions 2026-07-28\n"
           "  failed  tools/list, stateless: 22 tools, where this shim expects 23\n"
           "          A run stops here with \"The browser's tool list is not the one this shim "
           "expects.\" (MCP_FAILED, exit status 1).\n"
           "          The browser and this shim are from different releases: update both.\n",
       1},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    if (story.needs_root && ::geteuid() != 0) continue;
    const Setting setting = story.set_up();
    const ShimResult result =
        RunShim({.args = {"--halvoren-doctor", "--halvoren-control-dir=" + setting.dir}});
    EXPECT_EQ(Normalize(result.out, {.dir = setting.dir, .home = {}, .pid = setting.pid}),
              std::string(kHeading) + std::string(kSwitchChoice) + story.walk +
                  std::string(kClientViewOfTheSwitch) +
                  Registration(" --halvoren-control-dir=DIR"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, story.status);
    ExpectNoPartOfToken(result.out, setting.dir + "/control.token");
  }
}

// A record whose pid is another user's process: the run takes it for a browser that has ended, the
// doctor says it may as well be another user's directory. The shim runs as nobody; the record
// names this test's process.
TEST(Doctor, TellsAPidOfAnotherUserApartFromAnEndedBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the shim as another user needs root";
  const TempDir dir;
  WriteFile(dir.File("control.json"), RecordJson(dir.File("control.sock"), ::getpid()), 0644);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const ShimResult result = RunShim(
      {.args = {"--halvoren-doctor", "--halvoren-control-dir=" + dir.path()}, .in_child = [] {
         if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
             ::setresuid(kNobody, kNobody, kNobody) != 0) {
           ::_exit(125);
         }
       }});
  if (result.status == 126 || result.status == 127) GTEST_SKIP() << "nobody cannot run the shim";
  EXPECT_NE(result.out.find("  failed  control.json: \"" + dir.File("control.json") + "\": pid " +
                            std::to_string(::getpid()) +
                            " is a process of another user\n"
                            "          A run stops here with \"The Halvoren browser is not "
                            "running.\" (BROWSER_NOT_RUNNING, exit status 2).\n"
                            "          Either these are another user's files (run the client as "
                            "the user who runs the browser) or the browser has ended and its pid "
                            "went to another process: start the Halvoren browser again.\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2);
}

// A relative control directory holds only from the terminal's working directory: a client's is
// its own, so the commands name the directory from the root.
TEST(Doctor, GivesARelativeControlDirectoryFromTheRoot) {
  const Setting setting = DirSetting([](const TempDir&) {});
  const std::filesystem::path dir(setting.dir);
  const ShimResult result =
      RunShim({.args = {"--halvoren-doctor", "--halvoren-control-dir=" + dir.filename().string()},
               .working_dir = dir.parent_path().string()});
  const std::string out =
      Normalize(result.out, {.dir = setting.dir, .home = {}, .pid = setting.pid});
  const std::string client_view = Replace(out.substr(out.find("\nAs a client will launch it\n")),
                                          "\"" + dir.filename().string() + "\"", "\"NAME\"");
  EXPECT_EQ(client_view,
            "\nAs a client will launch it\n"
            "  note    with only PATH (no HOME, no TMPDIR): \"NAME\", from the "
            "--halvoren-control-dir switch: relative, so taken from the client's working "
            "directory\n"
            "  note    without TMPDIR: \"NAME\", from the --halvoren-control-dir switch: relative, "
            "so taken from the client's working directory\n"
            "          A client starts the shim in a working directory of its own: the commands "
            "below give the switch's path from the root.\n" +
                Registration(" --halvoren-control-dir=DIR"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2);
}

// Every way a run's start-up fails: the doctor stops at that step with the run's own message,
// code and status, says nothing on standard error, and never goes on to another step.
TEST(Doctor, StopsWithTheRowOfEachStartUpFailure) {
  for (const FailingStart& start : FailingStarts()) {
    SCOPED_TRACE(start.name);
    const TempDir dir;
    const std::shared_ptr<void> browser = start.prepare(dir);
    const ShimResult result =
        RunShim({.args = {"--halvoren-doctor", "--halvoren-control-dir=" + dir.path()}});
    const std::string stops = "\n          A run stops here with \"" + std::string(start.message) +
                              "\" (" + std::string(start.code) + ", exit status " +
                              std::to_string(start.status) + ").\n";
    const size_t stop = result.out.find(stops);
    ASSERT_NE(stop, std::string::npos) << result.out;
    // One failed step, and it is the walk's last: the client's view comes next.
    const std::string walk = result.out.substr(0, result.out.find("\nAs a client will launch it"));
    const size_t failed = walk.find("\n  failed  ");
    EXPECT_EQ(walk.rfind("\n  failed  "), failed) << result.out;
    EXPECT_EQ(walk.find("\n  passed  ", stop), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, start.status);
  }
}

// Check mode's switch beside it changes nothing: no JSON report, no line on standard error.
TEST(Doctor, TakesPrecedenceOverCheckModeAndWritesNothingInTheControlDirectory) {
  const TempDir dir;
  const std::string control_dir = "--halvoren-control-dir=" + dir.path();
  const ShimResult alone = RunShim({.args = {"--halvoren-doctor", control_dir}});
  const ShimResult with_check =
      RunShim({.args = {"--halvoren-check", "--halvoren-doctor", control_dir}});
  EXPECT_EQ(with_check.out, alone.out);
  EXPECT_EQ(with_check.err, "");
  EXPECT_EQ(with_check.status, 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// What a terminal shows: everything its master side receives until 200 ms pass without more.
std::string ReadTerminal(int master) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd entry{.fd = master, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 200) <= 0) break;
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

TEST(Doctor, MarksAndColourOnlyOnATerminal) {
  const TempDir dir;
  const std::vector<std::string> args = {"--halvoren-doctor",
                                         "--halvoren-control-dir=" + dir.path()};
  const ShimResult piped = RunShim({.args = args});
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_NE(piped.out.find("\n  failed  control.json: "), std::string::npos);

  int master = -1;
  int slave = -1;
  char slave_name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, slave_name, nullptr, nullptr), 0);
  const ScopedFd master_fd(master);
  const ScopedFd slave_fd(slave);
  // The child keeps only the standard three of what it inherits: it opens the terminal anew.
  const std::string terminal = slave_name;
  const ShimResult on_terminal = RunShim({.args = args, .in_child = [terminal] {
                                            const int fd =
                                                ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
                                            if (fd < 0 || ::dup2(fd, 1) != 1) ::_exit(125);
                                            ::close(fd);
                                          }});
  // Read while our end of the terminal stays open: once no one holds it, Linux drops what the
  // master has not read yet.
  const std::string shown = ReadTerminal(master);
  EXPECT_EQ(on_terminal.status, 2);
  EXPECT_NE(shown.find("\x1b[31m\u2718 failed\x1b[0m  control.json: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\x1b[1mAs a client will launch it\x1b[0m"), std::string::npos) << shown;
}

// Without HOME, the home that the user file names: the test puts its own user file in place of
// /etc/passwd in a mount namespace of the shim's alone, which needs root.
TEST(Doctor, ShowsTheUserFileHomeAndWhereAClientWouldLookInstead) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (std::filesystem::exists("/tmp/.local/share/halvoren-browser/control.json")) {
    GTEST_SKIP() << "a control record under /tmp would be what a client finds";
  }
  const TempDir user_file_home;
  const TempDir tmpdir;
  const TempDir fixture;
  WriteFile(fixture.File("passwd"),
            "me:x:" + std::to_string(::geteuid()) + ":0::" + user_file_home.path() + ":/bin/sh\n",
            0644);
  WriteFile(fixture.File("passwd-without-me"),
            "other:x:" + std::to_string(::geteuid() + 1) + ":0::/nonexistent:/bin/sh\n", 0644);
  constexpr int kNoNamespace = 125;
  const auto in_namespace_with = [](const std::string& user_file) {
    return [user_file] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(user_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(kNoNamespace);
      }
    };
  };
  const std::function<void()> in_namespace = in_namespace_with(fixture.File("passwd"));
  const TempDir terminal_home;
  // What a terminal with its own HOME is told of a client that has neither HOME nor TMPDIR.
  const std::string kClientMissesIt =
      "  note    with only PATH (no HOME, no TMPDIR): \"/tmp/.local/share/halvoren-browser\", "
      "HOME and TMPDIR being unset, under /tmp, with no control.json there nor under the home "
      "/etc/passwd gives uid U, \"PASSWD_HOME\": not the one used here\n"
      "  passed  without TMPDIR: \"DIR\", under HOME, \"HOME\": the same as here\n"
      "          Such a client would not find the browser found here: give the shim "
      "--halvoren-control-dir=DIR in the client's entry (the commands below have it).\n";
  const std::string kFromUserFile =
      "HOME being unset, under the home /etc/passwd gives uid U, \"HOME\"";
  const struct {
    std::string_view name;
    std::string home;
    std::map<std::string, std::optional<std::string>> env;
    std::string choice;
    std::string client_view;
    std::string arguments;
    bool planted_under_tmpdir = false;
  } cases[] = {
      {"HOME unset: the browser under the home of the user file",
       user_file_home.path(),
       {{"HOME", std::nullopt}, {"TMPDIR", tmpdir.path()}},
       "  passed  control directory: \"DIR\", " + kFromUserFile + "\n",
       "  passed  with only PATH (no HOME, no TMPDIR): \"DIR\", " + kFromUserFile +
           ": the same as here\n"
           "  passed  without TMPDIR: \"DIR\", " +
           kFromUserFile + ": the same as here\n",
       ""},
      {"HOME elsewhere than the user file says: a client without HOME looks in /tmp",
       terminal_home.path(),
       {{"HOME", terminal_home.path()}},
       "  passed  control directory: \"DIR\", under HOME, \"HOME\"\n",
       kClientMissesIt,
       " --halvoren-control-dir=DIR"},
      {"HOME and TMPDIR set: the client's view is told without the terminal's TMPDIR",
       terminal_home.path(),
       {{"HOME", terminal_home.path()}, {"TMPDIR", tmpdir.path()}},
       "  passed  control directory: \"DIR\", under HOME, \"HOME\"\n",
       kClientMissesIt,
       " --halvoren-control-dir=DIR"},
      {"HOME unset and another user's control directory under TMPDIR: passed over",
       user_file_home.path(),
       {{"HOME", std::nullopt}, {"TMPDIR", tmpdir.path()}},
       "  passed  control directory: \"DIR\", " + kFromUserFile +
           ", passing over another user's control.json under TMPDIR, \"TMPDIR\"\n",
       "  passed  with only PATH (no HOME, no TMPDIR): \"DIR\", " + kFromUserFile +
           ": the same as here\n"
           "  passed  without TMPDIR: \"DIR\", " +
           kFromUserFile + ": the same as here\n",
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.home + "/.local/share/halvoren-browser";
    const std::string planted = tmpdir.path() + "/.local/share/halvoren-browser";
    std::filesystem::remove_all(tmpdir.path() + "/.local");
    if (c.planted_under_tmpdir) {
      std::filesystem::create_directories(planted);
      WriteFile(planted + "/control.json", RecordJson(planted + "/control.sock", ::getpid()));
      ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown((planted + "/control.json").c_str(), kNobody, kNobody), 0);
    }
    StandIn stand_in({"--control-dir=" + dir});
    ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
    const ShimResult result =
        RunShim({.args = {"--halvoren-doctor"}, .env = c.env, .in_child = in_namespace});
    // In a chroot "/" is no mount point, and without a private "/" the bind mount would reach
    // the host's own mounts: the test does not run there.
    if (result.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(
        Replace(Replace(Normalize(result.out, {.dir = dir, .home = c.home, .pid = stand_in.pid()}),
                        tmpdir.path(), "TMPDIR"),
                user_file_home.path(), "PASSWD_HOME"),
        std::string(kHeading) + c.choice + std::string(kStandInUpToHello) + std::string(kBothEras) +
            "\nAs a client will launch it\n" + c.client_view + Registration(c.arguments));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ExpectNoPartOfToken(result.out, dir + "/control.token");
    // Its files go with it, so that the next case's user file home holds no record.
    stand_in.Stop(SIGTERM);
  }

  // No control record anywhere: the run looked under TMPDIR, then under the home the user file
  // gives, or found it gives none; the doctor names every place.
  std::filesystem::remove_all(tmpdir.path() + "/.local");
  const struct {
    std::string user_file;
    std::string looked;
  } nowhere[] = {
      {fixture.File("passwd"),
       "with no control.json there nor under the home /etc/passwd gives uid U, \"PASSWD_HOME\""},
      {fixture.File("passwd-without-me"),
       "with no control.json there, and /etc/passwd gives uid U no home"},
  };
  for (const auto& n : nowhere) {
    SCOPED_TRACE(n.user_file);
    const std::string dir = tmpdir.path() + "/.local/share/halvoren-browser";
    const ShimResult result = RunShim({.args = {"--halvoren-doctor"},
                                       .env = {{"HOME", std::nullopt}, {"TMPDIR", tmpdir.path()}},
                                       .in_child = in_namespace_with(n.user_file)});
    if (result.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(Replace(Replace(Normalize(result.out, {.dir = dir, .home = {}, .pid = 0}),
                              tmpdir.path(), "TMPDIR"),
                      user_file_home.path(), "PASSWD_HOME"),
              std::string(kHeading) +
                  "  passed  control directory: \"DIR\", HOME being unset, under TMPDIR, "
                  "\"TMPDIR\", " +
                  n.looked +
                  "\n"
                  "  failed  control.json: nothing at \"DIR/control.json\"\n"
                  "          A run stops here with \"The Halvoren browser is not running (no "
                  "control.json).\" (BROWSER_NOT_RUNNING, exit status 2).\n"
                  "          Start the Halvoren browser; if it is running, it publishes elsewhere: "
                  "give the shim its control directory with --halvoren-control-dir=.\n"
                  "\n"
                  "As a client will launch it\n"
                  "  note    with only PATH (no HOME, no TMPDIR): "
                  "\"/tmp/.local/share/halvoren-browser\", HOME and TMPDIR being unset, under "
                  "/tmp, " +
                  n.looked +
                  ": not the one used here\n"
                  "  note    without TMPDIR: \"/tmp/.local/share/halvoren-browser\", HOME and "
                  "TMPDIR being unset, under /tmp, " +
                  n.looked +
                  ": not the one used here\n"
                  "          No control.json here either: start the browser, then run this "
                  "again.\n" +
                  Registration(""));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 2);
  }
}

}  // namespace
}  // namespace halvoren::test_support
