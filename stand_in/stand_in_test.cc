// The stand-in browser as a process: what it publishes, how it admits clients, the MCP it
// speaks, the command it can put behind the channel, and its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/hello.h"
#include "gtest/gtest.h"
#include "json/json.h"
#include "options.h"
#include "stand_in_process.h"

namespace halvoren::stand_in::test_support {
namespace {

constexpr std::string_view kErrorPrefix = "halvoren_stand_in_browser: ";
constexpr std::string_view kAdmittedReply =
    R"({"id":"hv-hello","jsonrpc":"2.0","result":{"browserVersion":"halvoren-stand-in/1.0.0"}})";
constexpr std::string_view kBadTokenReply =
    R"({"error":{"code":-32001,"message":"bad token"},"id":"hv-hello","jsonrpc":"2.0"})";

std::string ControlDirArg(const std::string& dir) { return "--control-dir=" + dir; }

std::string TokenIn(const std::string& dir) {
  std::string token = ReadFileText(dir + "/control.token");
  if (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

// The hello the shim sends in relay mode, with `token` in it.
std::string HelloLine(std::string_view token) {
  return std::string(BuildSecretHelloLine(kRelayClientName, token, {}).view());
}

// Whether `path` leads to an object.
bool HasObjectAt(const JsonObject& object, std::string_view path) {
  const JsonValue* value = ValueAtPath(object, path);
  return value != nullptr && AsObject(*value) != nullptr;
}

std::string Request(JsonValue id, std::string_view method, std::optional<JsonObject> params = {}) {
  JsonObject request;
  SetMember(request, "jsonrpc", "2.0");
  SetMember(request, "id", std::move(id));
  SetMember(request, "method", std::string(method));
  if (params) SetMember(request, "params", std::move(*params));
  return ToJsonLine(JsonValue(std::move(request)));
}

std::string ToolCall(JsonValue id, std::string_view tool, JsonObject arguments) {
  JsonObject params;
  SetMember(params, "name", std::string(tool));
  SetMember(params, "arguments", std::move(arguments));
  return Request(std::move(id), "tools/call", std::move(params));
}

JsonObject Args(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonObject object;
  for (auto& [key, value] : members) SetMember(object, key, std::move(value));
  return object;
}

// params._meta of a request of the stateless era, as the official client sends it.
JsonObject StatelessMeta(JsonValue version = "2026-07-28") {
  return Args({{"io.modelcontextprotocol/protocolVersion", std::move(version)},
               {"io.modelcontextprotocol/clientInfo", Args({{"name", "t"}, {"version", "1"}})},
               {"io.modelcontextprotocol/clientCapabilities", JsonObject()}});
}

// A request of the stateless era: `params` with StatelessMeta() as their _meta.
std::string StatelessRequest(JsonValue id, std::string_view method, JsonObject params = {}) {
  SetMember(params, "_meta", StatelessMeta());
  return Request(std::move(id), method, std::move(params));
}

// The stand-in with its control directory, started and ready.
struct Running {
  explicit Running(std::vector<std::string> extra = {})
      : dir(scratch.Sub("cd")), stand_in(WithDir(dir, std::move(extra))) {}

  static std::vector<std::string> WithDir(const std::string& dir, std::vector<std::string> extra) {
    extra.insert(extra.begin(), ControlDirArg(dir));
    return extra;
  }
  std::string socket() const { return dir + "/control.sock"; }

  // A client past the hello.
  std::unique_ptr<Client> Admitted() const {
    auto client = std::make_unique<Client>(socket());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->Send(HelloLine(TokenIn(dir))));
    EXPECT_EQ(client->ReadLine(), std::string(kAdmittedReply));
    return client;
  }

  ScratchDir scratch;
  std::string dir;
  StandIn stand_in;
};

// The next reply on `client`, parsed; a test failure when none comes or it is not an object.
JsonValue NextReply(Client& client) {
  const std::optional<std::string> line = client.ReadLine();
  EXPECT_TRUE(line.has_value());
  if (!line) return JsonValue();
  std::optional<JsonValue> reply = ParseJson(*line);
  EXPECT_TRUE(reply.has_value() && AsObject(*reply)) << *line;
  return reply.value_or(JsonValue());
}

const JsonObject& ObjectOf(const JsonValue& value) {
  static const JsonObject kEmpty;
  const JsonObject* object = AsObject(value);
  return object ? *object : kEmpty;
}

// The "text" of the single content item of a tools/call result; nothing when the result has
// another shape.
std::optional<std::string> ResultText(const JsonValue& reply) {
  const JsonArray* content = ArrayAtPath(ObjectOf(reply), "result.content");
  if (!content || content->size() != 1) return std::nullopt;
  const JsonObject& item = ObjectOf((*content)[0]);
  const std::string* type = StringMemberOf(item, "type");
  const std::string* text = StringMemberOf(item, "text");
  if (!type || *type != "text" || !text) return std::nullopt;
  return *text;
}

pid_t PidFrom(const std::optional<std::string>& text) {
  pid_t pid = -1;
  if (text) std::from_chars(text->data(), text->data() + text->size(), pid);
  return pid;
}

std::optional<int32_t> ErrorCode(const JsonValue& reply) {
  const JsonObject* error = ObjectMemberOf(ObjectOf(reply), "error");
  return error ? IntMemberOf(*error, "code") : std::nullopt;
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

std::set<std::string> EntriesOf(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A pid that names no process: a child that has exited and been reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Waits for `done` while it is false; a bound keeps a fault from hanging the test.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(StandInPublishTest, WritesTheThreeEntriesPrivately) {
  ScratchDir scratch;
  const std::string parent = scratch.Sub("new");
  const std::string dir = parent + "/cd";
  StandIn stand_in({ControlDirArg(dir)});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  EXPECT_EQ(stand_in.ready_line(), "ready " + dir);

  EXPECT_EQ(EntriesOf(dir),
            (std::set<std::string>{"control.json", "control.sock", "control.token"}));
  EXPECT_EQ(ModeOf(parent) & 07777, 0700u);
  EXPECT_EQ(ModeOf(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(ModeOf(dir)));
  EXPECT_TRUE(S_ISSOCK(ModeOf(dir + "/control.sock")));
  EXPECT_TRUE(S_ISREG(ModeOf(dir + "/control.token")));
  EXPECT_EQ(ModeOf(dir + "/control.token") & 07777, 0600u);

  const std::string token = TokenIn(dir);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  const std::optional<JsonValue> record = ParseJson(ReadFileText(dir + "/control.json"));
  ASSERT_TRUE(record.has_value());
  JsonObject expected;
  SetMember(expected, "channel", dir + "/control.sock");
  SetMember(expected, "pid", static_cast<int32_t>(stand_in.pid()));
  SetMember(expected, "protocol", 1);
  EXPECT_EQ(*record, JsonValue(expected));

  ASSERT_EQ(stand_in.Stop(SIGTERM), 0);
  EXPECT_EQ(stand_in.Output().find(token), std::string::npos);
  EXPECT_EQ(stand_in.Errors().find(token), std::string::npos);
}

TEST(StandInPublishTest, DefaultsToTheShimsControlDirectory) {
  ScratchDir scratch;
  const std::string home = scratch.Sub("home");
  const std::string dir = home + "/.local/share/halvoren-browser";
  StandIn stand_in({}, {"HOME=" + home});
  ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
  EXPECT_EQ(stand_in.ready_line(), "ready " + dir);
  EXPECT_EQ(EntriesOf(dir),
            (std::set<std::string>{"control.json", "control.sock", "control.token"}));
  const Finished check = RunToEnd({HALVOREN_SHIM_PATH, "--halvoren-check"}, "", {"HOME=" + home});
  EXPECT_NE(check.out.find(R"("ok":true)"), std::string::npos) << check.out << check.err;
}

TEST(StandInPublishTest, EachRunHasAFreshToken) {
  ScratchDir scratch;
  const std::string dir = scratch.Sub("cd");
  std::set<std::string> tokens;
  for (int run = 0; run < 3; ++run) {
    StandIn stand_in({ControlDirArg(dir)});
    ASSERT_TRUE(stand_in.ready()) << stand_in.Errors();
    tokens.insert(TokenIn(dir));
  }
  EXPECT_EQ(tokens.size(), 3u);
}

// What a control directory holds before the stand-in starts there, and whether it may start.
struct LeftoverCase {
  std::string_view name;
  std::function<void(const std::string& dir)> leave;
  bool starts;
};

void LeaveRecord(const std::string& dir, pid_t pid) {
  WriteFileText(dir + "/control.json", R"({"channel":")" + dir + R"(/control.sock","pid":)" +
                                           std::to_string(pid) + R"(,"protocol":1})");
}

void LeaveSocket(const std::string& dir) {
  // Bound and closed: the socket file stays behind with nobody listening.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir + "/control.sock";
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(StandInPublishTest, ReplacesWhatADeadBrowserLeftAndNothingElse) {
  const LeftoverCase cases[] = {
      {"record of a dead pid, old token and socket",
       [](const std::string& dir) {
         LeaveRecord(dir, DeadPid());
         WriteFileText(dir + "/control.token", "old-token\n");
         LeaveSocket(dir);
       },
       true},
      {"damaged record", [](const std::string& dir) { WriteFileText(dir + "/control.json", "{"); },
       true},
      {"record naming no pid", [](const std::string& dir) { LeaveRecord(dir, 0); }, true},
      {"record naming a live process", [](const std::string& dir) { LeaveRecord(dir, ::getpid()); },
       false},
      {"a plain file where the socket goes",
       [](const std::string& dir) { WriteFileText(dir + "/control.sock", "mine"); }, false},
  };
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string dir = scratch.Sub("cd");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    c.leave(dir);
    const std::string record_before = ReadFileText(dir + "/control.json");
    const std::string socket_before = ReadFileText(dir + "/control.sock");

    StandIn stand_in({ControlDirArg(dir)});
    EXPECT_EQ(stand_in.ready(), c.starts) << stand_in.Errors();
    if (c.starts) {
      EXPECT_NE(TokenIn(dir), "old-token");
      EXPECT_TRUE(S_ISSOCK(ModeOf(dir + "/control.sock")));
      EXPECT_NE(ReadFileText(dir + "/control.json").find(std::to_string(stand_in.pid())),
                std::string::npos);
      Client client(dir + "/control.sock");
      EXPECT_TRUE(client.connected());
    } else {
      const int status = stand_in.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
      const std::string errors = stand_in.Errors();
      EXPECT_EQ(errors.rfind(kErrorPrefix, 0), 0u) << errors;
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
      EXPECT_EQ(ReadFileText(dir + "/control.json"), record_before);
      EXPECT_EQ(ReadFileText(dir + "/control.sock"), socket_before);
    }
  }
}

TEST(StandInPublishTest, RefusesADirectoryALiveStandInOwns) {
  Running first;
  ASSERT_TRUE(first.stand_in.ready()) << first.stand_in.Errors();
  const std::string token = TokenIn(first.dir);
  const std::string record = ReadFileText(first.dir + "/control.json");

  StandIn second({ControlDirArg(first.dir)});
  EXPECT_FALSE(second.ready());
  const int status = second.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  const std::string errors = second.Errors();
  EXPECT_EQ(errors.rfind(kErrorPrefix, 0), 0u) << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;

  EXPECT_EQ(TokenIn(first.dir), token);
  EXPECT_EQ(ReadFileText(first.dir + "/control.json"), record);
  first.Admitted();
}

TEST(StandInPublishTest, RefusesUnusableSwitches) {
  ScratchDir scratch;
  const std::string long_dir = "/tmp/" + std::string(100, 'd');
  const std::vector<std::vector<std::string>> cases = {
      {ControlDirArg(scratch.Sub("cd")), "--tools=abc"},
      {ControlDirArg(scratch.Sub("cd")), "--tools=-1"},
      {ControlDirArg(scratch.Sub("cd")), "--tools=1001"},
      {ControlDirArg(scratch.Sub("cd")), "--tools="},
      {ControlDirArg(scratch.Sub("cd")), "--serve-command="},
      {ControlDirArg(scratch.Sub("cd")), "--tools-on-signal=many"},
      {ControlDirArg(scratch.Sub("cd")), "--initialize-protocol-version="},
      {ControlDirArg(scratch.Sub("cd")), "--initialize-protocol-version=2025-06-18\xC3\xA9"},
      {"--control-dir="},
      {ControlDirArg(long_dir)},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    StandIn stand_in(arguments);
    EXPECT_FALSE(stand_in.ready());
    const int status = stand_in.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    const std::string errors = stand_in.Errors();
    EXPECT_EQ(errors.rfind(kErrorPrefix, 0), 0u) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
  }
  EXPECT_FALSE(std::filesystem::exists(long_dir));
}

// --help and a switch it does not know end the run before anything is published, even in the
// default directory: a misspelt switch must not start a browser with a default in its place.
TEST(StandInPublishTest, AnswersHelpAndRefusesUnknownSwitchesBeforeCreatingAnything) {
  ScratchDir scratch;
  const std::string home = scratch.Sub("home");
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, std::string(kUsage), ""},
      {{"-h", "--tools=5"}, 0, std::string(kUsage), ""},
      {{"--no-such-switch"},
       1,
       "",
       std::string(kErrorPrefix) + "unknown switch --no-such-switch (--help lists them)\n"},
      {{"--tools=5", "--tolls=7"},
       1,
       "",
       std::string(kErrorPrefix) + "unknown switch --tolls (--help lists them)\n"},
      {{ControlDirArg(scratch.Sub("cd")), "-q"},
       1,
       "",
       std::string(kErrorPrefix) + "unknown switch --q (--help lists them)\n"},
      {{scratch.Sub("cd")},
       1,
       "",
       std::string(kErrorPrefix) + "unexpected argument " + scratch.Sub("cd") +
           " (--help lists the switches)\n"},
      {{"--tools=5", "--", "--no-such-switch"},
       1,
       "",
       std::string(kErrorPrefix) + "unexpected argument -- (--help lists the switches)\n"},
      {{"-"},
       1,
       "",
       std::string(kErrorPrefix) + "unexpected argument - (--help lists the switches)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> argv = c.arguments;
    argv.insert(argv.begin(), HALVOREN_STAND_IN_PATH);
    const Finished finished = RunToEnd(argv, "", {"HOME=" + home});
    EXPECT_TRUE(WIFEXITED(finished.status));
    EXPECT_EQ(WEXITSTATUS(finished.status), c.status);
    EXPECT_EQ(finished.out, c.out);
    EXPECT_EQ(finished.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(home));
    EXPECT_FALSE(std::filesystem::exists(scratch.Sub("cd")));
  }
  // Every switch the stand-in takes is in its help.
  for (const std::string_view option : kRunOptions) {
    EXPECT_NE(kUsage.find("--" + std::string(option)), std::string_view::npos) << option;
  }
}

// A first line on a fresh connection, and the stand-in's answer to it.
struct HelloCase {
  std::string_view name;
  std::function<std::string(const std::string& token)> hello;
  // The whole reply line, or, when empty, any JSON-RPC error reply.
  std::string_view reply;
  bool admitted;
};

TEST(StandInHelloTest, AdmitsOnlyTheToken) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const HelloCase cases[] = {
      {"the token", [](const std::string& t) { return HelloLine(t); }, kAdmittedReply, true},
      {"the token, CR LF", [](const std::string& t) { return HelloLine(t) + "\r\n"; },
       kAdmittedReply, true},
      {"one byte more", [](const std::string& t) { return HelloLine(t + "0"); }, kBadTokenReply,
       false},
      {"one byte less", [](const std::string& t) { return HelloLine(t.substr(1)); }, kBadTokenReply,
       false},
      {"one byte changed",
       [](const std::string& t) { return HelloLine((t[0] == 'a' ? 'b' : 'a') + t.substr(1)); },
       kBadTokenReply, false},
      {"empty token", [](const std::string&) { return HelloLine(""); }, kBadTokenReply, false},
      {"token as a number",
       [](const std::string&) {
         return std::string(R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello",)"
                            R"("params":{"token":7}})") +
                "\n";
       },
       kBadTokenReply, false},
      {"no params",
       [](const std::string&) {
         return std::string(R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello"})") +
                "\n";
       },
       kBadTokenReply, false},
      {"another method with the token",
       [](const std::string& t) {
         return Request("hv-hello", "initialize", Args({{"token", t}}));
       },
       "", false},
      {"not JSON", [](const std::string&) { return std::string("hello there\n"); }, "", false},
  };
  const std::string token = TokenIn(running.dir);
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(running.socket());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.hello(token)));
    const std::optional<std::string> reply = client.ReadLine();
    ASSERT_TRUE(reply.has_value());
    if (!c.reply.empty()) {
      EXPECT_EQ(*reply, c.reply);
    } else {
      const std::optional<JsonValue> parsed = ParseJson(*reply);
      ASSERT_TRUE(parsed.has_value()) << *reply;
      EXPECT_TRUE(ErrorCode(*parsed).has_value()) << *reply;
      EXPECT_FALSE(MemberOf(ObjectOf(*parsed), "result")) << *reply;
    }
    if (c.admitted) {
      ASSERT_TRUE(client.Send(Request(1, "ping")));
      EXPECT_EQ(client.ReadLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    } else {
      EXPECT_TRUE(client.ReadsEnd());
    }
  }
}

// One line of an MCP session and what must come back for it.
struct McpCase {
  std::string_view name;
  std::string request;
  // False for lines that must get no reply; the case after one proves it by its own reply
  // arriving first.
  bool answered;
  // The request's id as it must come back (JSON null for lines that are not JSON).
  JsonValue id;
  // 0 when a result is expected.
  int32_t error_code;
  std::function<void(const JsonValue& reply)> check;
};

void ExpectText(const JsonValue& reply, std::string_view text) {
  EXPECT_EQ(ResultText(reply), text);
}

TEST(StandInMcpTest, AnswersASessionWithoutDroppingIt) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();

  const McpCase cases[] = {
      {"initialize",
       Request(1, "initialize",
               Args({{"protocolVersion", "2025-06-18"},
                     {"capabilities", JsonObject()},
                     {"clientInfo", Args({{"name", "t"}, {"version", "1"}})}})),
       true, 1, 0,
       [](const JsonValue& reply) {
         const JsonObject& reply_object = ObjectOf(reply);
         EXPECT_EQ(*StringAtPath(reply_object, "result.protocolVersion"), "2025-06-18");
         EXPECT_TRUE(HasObjectAt(reply_object, "result.capabilities.tools"));
         EXPECT_NE(StringAtPath(reply_object, "result.serverInfo.name"), nullptr);
         EXPECT_NE(StringAtPath(reply_object, "result.serverInfo.version"), nullptr);
       }},
      {"initialized notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n",
       false, nullptr, 0, nullptr},
      {"ping with a string id", Request("p-1", "ping"), true, "p-1", 0,
       [](const JsonValue& reply) {
         EXPECT_EQ(*MemberOf(ObjectOf(reply), "result"), JsonValue(JsonObject()));
       }},
      {"tools/list", Request(2, "tools/list"), true, 2, 0,
       [](const JsonValue& reply) {
         const JsonArray* tools = ArrayAtPath(ObjectOf(reply), "result.tools");
         ASSERT_NE(tools, nullptr);
         EXPECT_EQ(tools->size(), 23u);
         std::set<std::string> names;
         for (const JsonValue& tool : *tools) {
           const JsonObject& entry = ObjectOf(tool);
           ASSERT_NE(StringMemberOf(entry, "name"), nullptr);
           names.insert(*StringMemberOf(entry, "name"));
           EXPECT_NE(StringMemberOf(entry, "description"), nullptr);
           const std::string* type = StringAtPath(entry, "inputSchema.type");
           ASSERT_NE(type, nullptr);
           EXPECT_EQ(*type, "object");
           EXPECT_TRUE(HasObjectAt(entry, "inputSchema.properties"));
         }
         EXPECT_EQ(names.size(), 23u);
         for (const char* name : {"echo", "add", "generate_text", "sleep"}) {
           EXPECT_TRUE(names.contains(name)) << name;
         }
       }},
      {"echo", ToolCall(3, "echo", Args({{"text", "h\xC3\xA9llo \"quoted\"\n<tab>\t"}})), true, 3,
       0, [](const JsonValue& r) { ExpectText(r, "h\xC3\xA9llo \"quoted\"\n<tab>\t"); }},
      {"add whole numbers", ToolCall(4, "add", Args({{"a", 2}, {"b", 3}})), true, 4, 0,
       [](const JsonValue& r) { ExpectText(r, "5"); }},
      {"add past 32 bits", ToolCall(5, "add", Args({{"a", 2147483647}, {"b", 1}})), true, 5, 0,
       [](const JsonValue& r) { ExpectText(r, "2147483648"); }},
      {"add fractions", ToolCall(6, "add", Args({{"a", 2}, {"b", 0.5}})), true, 6, 0,
       [](const JsonValue& r) { ExpectText(r, "2.5"); }},
      {"sleep", ToolCall(7, "sleep", Args({{"ms", 1}})), true, 7, 0,
       [](const JsonValue& r) { EXPECT_TRUE(ResultText(r).has_value()); }},
      {"a fixed-answer tool", ToolCall(8, "navigate", Args({{"url", "https://example.org/"}})),
       true, 8, 0, [](const JsonValue& r) { EXPECT_TRUE(ResultText(r).has_value()); }},
      {"a tool called without arguments", Request(9, "tools/call", Args({{"name", "reload"}})),
       true, 9, 0, [](const JsonValue& r) { EXPECT_TRUE(ResultText(r).has_value()); }},
      {"unknown method", Request(10, "resources/list"), true, 10, -32601, nullptr},
      {"not JSON", "this is not JSON\n", true, nullptr, -32700, nullptr},
      {"unknown notification",
       R"({"jsonrpc":"2.0","method":"notifications/whatever"})"
       "\n",
       false, nullptr, 0, nullptr},
      {"blank line", "\n", false, nullptr, 0, nullptr},
      {"not an object", "[1,2]\n", true, nullptr, -32600, nullptr},
      {"unknown tool", ToolCall(11, "no_such_tool", JsonObject()), true, 11, -32602, nullptr},
      {"echo without text", ToolCall(12, "echo", JsonObject()), true, 12, -32602, nullptr},
      {"add with a string", ToolCall(13, "add", Args({{"a", "2"}, {"b", 3}})), true, 13, -32602,
       nullptr},
      {"negative size", ToolCall(14, "generate_text", Args({{"size", -1}})), true, 14, -32602,
       nullptr},
      {"fractional sleep", ToolCall(15, "sleep", Args({{"ms", 1.5}})), true, 15, -32602, nullptr},
      {"arguments not an object",
       Request(16, "tools/call", Args({{"name", "echo"}, {"arguments", "text"}})), true, 16, -32602,
       nullptr},
      {"tools/call without a name", Request(17, "tools/call", JsonObject()), true, 17, -32602,
       nullptr},
      {"a fractional id", Request(0.25, "ping"), true, 0.25, 0, nullptr},
      {"ping with CR LF",
       R"({"id":18,"jsonrpc":"2.0","method":"ping"})"
       "\r\n",
       true, 18, 0, nullptr},
      {"still serving after all that", Request(19, "ping"), true, 19, 0, nullptr},
  };
  for (const McpCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(c.request));
    if (!c.answered) continue;
    const JsonValue reply = NextReply(*client);
    const JsonObject& object = ObjectOf(reply);
    EXPECT_EQ(*StringMemberOf(object, "jsonrpc"), "2.0");
    ASSERT_NE(MemberOf(object, "id"), nullptr);
    EXPECT_EQ(*MemberOf(object, "id"), c.id);
    if (c.error_code != 0) {
      EXPECT_EQ(ErrorCode(reply), c.error_code);
      EXPECT_NE(StringAtPath(object, "error.message"), nullptr);
      EXPECT_EQ(MemberOf(object, "result"), nullptr);
    } else {
      EXPECT_NE(MemberOf(object, "result"), nullptr);
      EXPECT_EQ(MemberOf(object, "error"), nullptr);
    }
    if (c.check) c.check(reply);
  }
}

// One line to the stand-in and the exact line that must come back; none when `reply` is empty,
// which the next case's own reply, arriving first, proves.
struct ExactCase {
  std::string_view name;
  std::string request;
  std::string reply;
};

constexpr std::string_view kServerInfoMeta = R"("_meta":{"io.modelcontextprotocol/serverInfo":)"
                                             R"({"name":"halvoren-stand-in","version":"1.0.0"}})";
// The one tool that --tools=1 offers, as tools/list shows it.
constexpr std::string_view kEchoTool =
    R"({"description":"Returns the given text unchanged.","inputSchema":{"properties":{"text":)"
    R"({"description":"The text to return.","type":"string"}},"required":["text"],)"
    R"("type":"object"},"name":"echo"})";

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

// Both eras on one connection, as a client that probes with server/discover and one that opens a
// session may take turns behind one relay: requests whose params._meta name a protocol version
// are answered without any handshake, the others as in a session.
TEST(StandInMcpTest, AnswersTheStatelessEraBesideSessions) {
  Running running({"--tools=1"});
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  const JsonObject no_capabilities =
      Args({{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
            {"io.modelcontextprotocol/clientInfo", Args({{"name", "t"}, {"version", "1"}})}});
  JsonObject capabilities_not_an_object = StatelessMeta();
  SetMember(capabilities_not_an_object, "io.modelcontextprotocol/clientCapabilities", "none");

  const std::string discovered =
      Concat({R"({"id":"server-discover-probe-1","jsonrpc":"2.0","result":{)", kServerInfoMeta,
              R"(,"cacheScope":"public","capabilities":{"tools":{"listChanged":true}},)"
              R"("resultType":"complete","supportedVersions":["2026-07-28"],"ttlMs":0}})"});
  const std::string listed = Concat({R"({"id":2,"jsonrpc":"2.0","result":{)", kServerInfoMeta,
                                     R"(,"cacheScope":"public","resultType":"complete","tools":[)",
                                     kEchoTool, R"(],"ttlMs":0}})"});
  const std::string called = Concat({R"({"id":3,"jsonrpc":"2.0","result":{)", kServerInfoMeta,
                                     R"(,"content":[{"text":"hi","type":"text"}],)"
                                     R"("resultType":"complete"}})"});
  const std::string session_listed =
      Concat({R"({"id":15,"jsonrpc":"2.0","result":{"tools":[)", kEchoTool, "]}}"});
  constexpr std::string_view kNoEnvelope =
      "params._meta needs io.modelcontextprotocol/protocolVersion and "
      "io.modelcontextprotocol/clientCapabilities";

  const ExactCase cases[] = {
      {"server/discover", StatelessRequest("server-discover-probe-1", "server/discover"),
       discovered},
      {"tools/list", StatelessRequest(2, "tools/list"), listed},
      {"tools/call",
       StatelessRequest(3, "tools/call",
                        Args({{"name", "echo"}, {"arguments", Args({{"text", "hi"}})}})),
       called},
      {"tools/call of a tool not offered",
       StatelessRequest(4, "tools/call", Args({{"name", "add"}})),
       R"({"error":{"code":-32602,"message":"Unknown tool: add"},"id":4,"jsonrpc":"2.0"})"},
      {"subscriptions/listen: only the tool list is honoured",
       StatelessRequest("listen:0", "subscriptions/listen",
                        Args({{"notifications",
                               Args({{"toolsListChanged", true}, {"promptsListChanged", true}})}})),
       R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
       R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"},)"
       R"("notifications":{"toolsListChanged":true}}})"},
      {"subscriptions/listen asking for nothing",
       StatelessRequest(5, "subscriptions/listen", Args({{"notifications", JsonObject()}})),
       R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
       R"({"_meta":{"io.modelcontextprotocol/subscriptionId":5},"notifications":{}}})"},
      {"its cancellation",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"listen:0"}})"
       "\n",
       ""},
      {"subscriptions/listen without a filter", StatelessRequest(6, "subscriptions/listen"),
       R"({"error":{"code":-32602,"message":"params.notifications must be an object"},"id":6,)"
       R"("jsonrpc":"2.0"})"},
      {"a version of sessions in _meta",
       Request(7, "tools/list", Args({{"_meta", StatelessMeta("2025-06-18")}})),
       R"({"error":{"code":-32022,"data":{"requested":"2025-06-18","supported":["2026-07-28"]},)"
       R"("message":"Unsupported protocol version: 2025-06-18"},"id":7,"jsonrpc":"2.0"})"},
      {"a version that is not a string",
       Request(8, "tools/list", Args({{"_meta", StatelessMeta(20260728)}})),
       R"({"error":{"code":-32602,"message":"io.modelcontextprotocol/protocolVersion must be a )"
       R"(string"},"id":8,"jsonrpc":"2.0"})"},
      {"no client capabilities", Request(9, "tools/list", Args({{"_meta", no_capabilities}})),
       Concat({R"({"error":{"code":-32602,"message":")", kNoEnvelope,
               R"("},"id":9,"jsonrpc":"2.0"})"})},
      {"client capabilities not an object",
       Request(10, "tools/list", Args({{"_meta", capabilities_not_an_object}})),
       R"({"error":{"code":-32602,"message":"io.modelcontextprotocol/clientCapabilities must be )"
       R"(an object"},"id":10,"jsonrpc":"2.0"})"},
      {"server/discover without _meta", Request(11, "server/discover"),
       Concat({R"({"error":{"code":-32602,"message":")", kNoEnvelope,
               R"("},"id":11,"jsonrpc":"2.0"})"})},
      {"ping, which went with the sessions", StatelessRequest(12, "ping"),
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":12,"jsonrpc":"2.0"})"},
      {"initialize opens a session whatever its _meta",
       StatelessRequest(13, "initialize",
                        Args({{"protocolVersion", "2025-11-25"},
                              {"capabilities", JsonObject()},
                              {"clientInfo", Args({{"name", "t"}, {"version", "1"}})}})),
       R"({"id":13,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)"
       R"("protocolVersion":"2025-06-18","serverInfo":{"name":"halvoren-stand-in",)"
       R"("version":"1.0.0"}}})"},
      {"ping in a session", Request(14, "ping"), R"({"id":14,"jsonrpc":"2.0","result":{}})"},
      {"tools/list in a session", Request(15, "tools/list"), session_listed},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(c.request));
    if (c.reply.empty()) continue;
    EXPECT_EQ(client->ReadLine(), c.reply);
  }
}

// A browser of another release answers initialize with its own MCP version, which the
// discovery of the stateless era does not change.
TEST(StandInMcpTest, AnswersInitializeWithTheVersionItIsGiven) {
  const struct {
    std::vector<std::string> arguments;
    std::string_view version;
  } cases[] = {{{}, "2025-06-18"}, {{"--initialize-protocol-version=2025-03-26"}, "2025-03-26"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Running running(c.arguments);
    ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
    const std::unique_ptr<Client> client = running.Admitted();
    ASSERT_TRUE(
        client->Send(Request(1, "initialize",
                             Args({{"protocolVersion", "2025-11-25"},
                                   {"capabilities", JsonObject()},
                                   {"clientInfo", Args({{"name", "t"}, {"version", "1"}})}}))));
    EXPECT_EQ(
        client->ReadLine(),
        Concat({R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":)"
                R"({"listChanged":true}},"protocolVersion":")",
                c.version, R"(","serverInfo":{"name":"halvoren-stand-in","version":"1.0.0"}}})"}));
    ASSERT_TRUE(client->Send(StatelessRequest(2, "server/discover")));
    const std::optional<std::string> discovered = client->ReadLine();
    ASSERT_TRUE(discovered.has_value());
    EXPECT_NE(discovered->find(R"("supportedVersions":["2026-07-28"])"), std::string::npos)
        << *discovered;
  }
}

// A browser of a release before the stateless era: server/discover is a method it does not
// know, and a request with a version in _meta is served as in a session, _meta unread.
TEST(StandInMcpTest, SessionsOnlyServesEveryRequestAsInASession) {
  Running running({"--tools=1", "--sessions-only"});
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  const ExactCase cases[] = {
      {"server/discover", StatelessRequest(1, "server/discover"),
       R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":1,)"
       R"("jsonrpc":"2.0"})"},
      {"tools/list with a version in _meta", StatelessRequest(2, "tools/list"),
       Concat({R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)", kEchoTool, "]}}"})},
      {"ping with a version in _meta", StatelessRequest(3, "ping"),
       R"({"id":3,"jsonrpc":"2.0","result":{}})"},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(c.request));
    EXPECT_EQ(client->ReadLine(), c.reply);
  }
}

TEST(StandInMcpTest, AnswersRequestsSentTogetherInOrder) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  Client client(running.socket());
  // The hello and the first requests in one write: what follows the hello line must not be
  // lost with it.
  std::string burst = HelloLine(TokenIn(running.dir));
  for (int i = 0; i < 200; ++i) burst += Request(i, "ping");
  ASSERT_TRUE(client.Send(burst));
  EXPECT_EQ(client.ReadLine(), std::string(kAdmittedReply));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(client.ReadLine(),
              R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})");
  }
}

// A client that sends many requests before it reads a single reply, more than the connection
// holds either way, and then ends its side: the stand-in must go on reading while replies wait
// (else both sides would wait on each other's writes for good), and must still send every reply
// it owes after the client's end.
TEST(StandInMcpTest, KeepsReadingWhileRepliesWaitAndSendsAllOwedAfterTheClientsEnd) {
  constexpr int kCalls = 64;
  constexpr int32_t kTextBytes = 256 << 10;
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  std::string requests;
  const std::string padding(16 << 10, '.');
  for (int32_t id = 0; id < kCalls; ++id) {
    requests += ToolCall(id, "generate_text", Args({{"size", kTextBytes}, {"padding", padding}}));
  }
  std::promise<bool> sent;
  std::future<bool> sent_result = sent.get_future();
  std::thread sender([&] {
    sent.set_value(client->Send(requests));
    client->FinishSending();
  });
  // A stand-in that stops reading leaves the send blocked; only ending the connection frees it.
  if (sent_result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::shutdown(client->fd(), SHUT_RDWR);
  }
  sender.join();
  ASSERT_TRUE(sent_result.get()) << "the stand-in stopped reading while it had replies to send";
  for (int32_t id = 0; id < kCalls; ++id) {
    const JsonValue reply = NextReply(*client);
    EXPECT_EQ(*MemberOf(ObjectOf(reply), "id"), JsonValue(id));
    const std::optional<std::string> text = ResultText(reply);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), static_cast<size_t>(kTextBytes));
  }
  EXPECT_TRUE(client->ReadsEnd());
}

TEST(StandInMcpTest, GeneratesTextOfTheExactSize) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  for (const int32_t size : {0, 1, 65535, 65536, 65537, 5 << 20}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(client->Send(ToolCall(size, "generate_text", Args({{"size", size}}))));
    const JsonValue reply = NextReply(*client);
    EXPECT_EQ(*MemberOf(ObjectOf(reply), "id"), JsonValue(size));
    const std::optional<std::string> text = ResultText(reply);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), static_cast<size_t>(size));
  }
}

TEST(StandInMcpTest, EchoesALargeRequestBack) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  std::string text(3 << 20, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client->Send(ToolCall(1, "echo", Args({{"text", text}}))));
  EXPECT_EQ(ResultText(NextReply(*client)), text);
}

TEST(StandInMcpTest, OffersTheRequestedNumberOfTools) {
  const struct {
    std::vector<std::string> arguments;
    size_t tools;
  } cases[] = {
      {{}, 23}, {{"--tools=22"}, 22}, {{"--tools=0"}, 0}, {{"--tools=4"}, 4}, {{"--tools=40"}, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools);
    Running running(c.arguments);
    ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
    const std::unique_ptr<Client> client = running.Admitted();
    ASSERT_TRUE(client->Send(Request(1, "tools/list")));
    const JsonValue reply = NextReply(*client);
    const JsonArray* tools = ArrayAtPath(ObjectOf(reply), "result.tools");
    ASSERT_NE(tools, nullptr);
    ASSERT_EQ(tools->size(), c.tools);
    std::set<std::string> names;
    for (const JsonValue& tool : *tools) names.insert(*StringMemberOf(ObjectOf(tool), "name"));
    EXPECT_EQ(names.size(), c.tools);
    if (c.tools == 0) continue;
    // The last listed tool can be called; one the list left out cannot.
    const std::string last = *StringMemberOf(ObjectOf(tools->back()), "name");
    if (last != "echo" && last != "add" && last != "generate_text" && last != "sleep") {
      ASSERT_TRUE(client->Send(ToolCall(2, last, JsonObject())));
      EXPECT_EQ(ErrorCode(NextReply(*client)), std::nullopt);
    }
    if (c.tools < 23) {
      ASSERT_TRUE(client->Send(ToolCall(3, "close_tab", JsonObject())));
      EXPECT_EQ(ErrorCode(NextReply(*client)), -32602);
    }
  }
}

// How many tools a tools/list reply lists; nothing for another reply.
std::optional<size_t> ToolCount(const JsonValue& reply) {
  const JsonArray* tools = ArrayAtPath(ObjectOf(reply), "result.tools");
  return tools ? std::optional<size_t>(tools->size()) : std::nullopt;
}

// SIGUSR1 switches the tool list there and back. Each listen stream open for the tool list hears
// of it, once per change; a stream that asked for nothing, one cancelled, and a session do not.
TEST(StandInMcpTest, AnnouncesAChangeOfItsToolsOnTheListenStreamsOpenForThem) {
  Running running({"--tools=2", "--tools-on-signal=3"});
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> listening = running.Admitted();
  const std::unique_ptr<Client> session = running.Admitted();
  const auto listen = [&](JsonValue id, bool tools) {
    JsonObject filter;
    if (tools) SetMember(filter, "toolsListChanged", true);
    return StatelessRequest(std::move(id), "subscriptions/listen",
                            Args({{"notifications", std::move(filter)}}));
  };
  ASSERT_TRUE(listening->Send(listen("listen:0", true) + listen(7, false) +
                              listen("listen:1", true) +
                              R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                              R"("params":{"requestId":"listen:1"}})"
                              "\n" +
                              StatelessRequest(1, "tools/list")));
  for (int acknowledged = 0; acknowledged < 3; ++acknowledged) {
    const JsonValue reply = NextReply(*listening);
    const std::string* method = StringMemberOf(ObjectOf(reply), "method");
    EXPECT_EQ(method ? *method : "", "notifications/subscriptions/acknowledged");
  }
  EXPECT_EQ(ToolCount(NextReply(*listening)), 2u);
  ASSERT_TRUE(session->Send(Request(1, "tools/list")));
  EXPECT_EQ(ToolCount(NextReply(*session)), 2u);

  constexpr std::string_view kChanged =
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":)"
      R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"}}})";
  for (const size_t tools : {3u, 2u}) {
    SCOPED_TRACE(tools);
    ASSERT_EQ(::kill(running.stand_in.pid(), SIGUSR1), 0);
    EXPECT_EQ(listening->ReadLine(), std::string(kChanged));
    // The reply comes next: nothing else was announced before it.
    ASSERT_TRUE(listening->Send(StatelessRequest(2, "tools/list")));
    EXPECT_EQ(ToolCount(NextReply(*listening)), tools);
    ASSERT_TRUE(session->Send(Request(2, "tools/list")));
    EXPECT_EQ(ToolCount(NextReply(*session)), tools);
    const std::unique_ptr<Client> newcomer = running.Admitted();
    ASSERT_TRUE(newcomer->Send(Request(1, "tools/list")));
    EXPECT_EQ(ToolCount(NextReply(*newcomer)), tools);
  }
}

TEST(StandInConnectionTest, ASilentOrBusyClientBlocksNoOther) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  Client silent(running.socket());
  ASSERT_TRUE(silent.connected());
  Client half_hello(running.socket());
  ASSERT_TRUE(half_hello.Send(R"({"id":"hv-hello","jsonrpc":"2.0",)"));
  const std::unique_ptr<Client> busy = running.Admitted();
  ASSERT_TRUE(busy->Send(ToolCall(1, "sleep", Args({{"ms", 600000}}))));

  const std::unique_ptr<Client> other = running.Admitted();
  ASSERT_TRUE(other->Send(Request(1, "tools/list")));
  const JsonValue reply = NextReply(*other);
  ASSERT_NE(ArrayAtPath(ObjectOf(reply), "result.tools"), nullptr);

  // The silent client is still served once it speaks.
  ASSERT_TRUE(silent.Send(HelloLine(TokenIn(running.dir))));
  EXPECT_EQ(silent.ReadLine(), std::string(kAdmittedReply));
}

// What /proc shows of a process's descriptors: their numbers, and those without close-on-exec.
std::vector<int> DescriptorsOf(pid_t pid) {
  std::vector<int> fds;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<int> InheritableDescriptorsOf(pid_t pid) {
  std::vector<int> inheritable;
  for (const int fd : DescriptorsOf(pid)) {
    const std::string info =
        ReadFileText("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    const size_t flags = info.find("flags:");
    if (flags == std::string::npos ||
        (std::stol(info.substr(flags + 6), nullptr, 8) & O_CLOEXEC) == 0) {
      inheritable.push_back(fd);
    }
  }
  return inheritable;
}

// Every descriptor the stand-in opens (listener, signal descriptor, connections, the pipes to a
// command) is close-on-exec, so a command it starts holds its three standard streams and
// nothing of the stand-in's: no other client's connection, no listener to keep alive.
TEST(StandInDescriptorTest, AllItOpensIsCloseOnExecAndACommandGetsOnlyItsStreams) {
  Running running({"--serve-command=echo $$; exec cat"});
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> first = running.Admitted();
  const std::unique_ptr<Client> second = running.Admitted();
  const pid_t first_command = PidFrom(first->ReadLine());
  const pid_t second_command = PidFrom(second->ReadLine());
  ASSERT_GT(first_command, 0);
  ASSERT_GT(second_command, 0);
  // Both commands run, so both connections and their pipes are open in the stand-in now. An
  // answer from each also means its cat has finished starting: the loader holds a descriptor of
  // its own for a moment while it maps the libraries.
  for (Client* client : {first.get(), second.get()}) {
    ASSERT_TRUE(client->Send("ping\n"));
    EXPECT_EQ(client->ReadLine(), "ping");
  }
  EXPECT_GE(DescriptorsOf(running.stand_in.pid()).size(), 3u + 2u + 2u + 2u * 2u);
  EXPECT_EQ(InheritableDescriptorsOf(running.stand_in.pid()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(DescriptorsOf(first_command), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(DescriptorsOf(second_command), (std::vector<int>{0, 1, 2}));
}

// A command behind the channel, run per admitted connection.
struct CommandRunning : Running {
  explicit CommandRunning(std::string command) : Running({"--serve-command=" + command}) {}
};

TEST(StandInServeCommandTest, JoinsTheConnectionToTheCommand) {
  CommandRunning running("cat");
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  Client client(running.socket());
  // Bytes sent right behind the hello reach the command first.
  ASSERT_TRUE(client.Send(HelloLine(TokenIn(running.dir)) + "early\n"));
  EXPECT_EQ(client.ReadLine(), std::string(kAdmittedReply));
  EXPECT_EQ(client.ReadLine(), "early");
  ASSERT_TRUE(client.Send("no line feed"));
  EXPECT_EQ(client.ReadBytes(12), "no line feed");

  // More than any pipe holds, in one go, with nothing read back until it is all sent.
  std::string blob(4 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 % 251);
  std::thread sender([&] { EXPECT_TRUE(client.Send(blob)); });
  EXPECT_EQ(client.ReadBytes(blob.size()), blob);
  sender.join();

  // Half-closed: the command sees its input end and its last output still arrives.
  ASSERT_TRUE(client.Send("last"));
  client.FinishSending();
  EXPECT_EQ(client.ReadBytes(4), "last");
  EXPECT_TRUE(client.ReadsEnd());
}

TEST(StandInServeCommandTest, EachConnectionGetsItsOwnChild) {
  CommandRunning running("echo $$; cat");
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> first = running.Admitted();
  const std::unique_ptr<Client> second = running.Admitted();
  const std::optional<std::string> first_pid = first->ReadLine();
  const std::optional<std::string> second_pid = second->ReadLine();
  ASSERT_TRUE(first_pid && second_pid);
  EXPECT_NE(*first_pid, *second_pid);
  ASSERT_TRUE(second->Send("two\n"));
  ASSERT_TRUE(first->Send("one\n"));
  EXPECT_EQ(first->ReadLine(), "one");
  EXPECT_EQ(second->ReadLine(), "two");
}

TEST(StandInServeCommandTest, TheCommandEndingClosesTheConnection) {
  CommandRunning running("printf 'bye\\n'");
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  EXPECT_EQ(client->ReadLine(), "bye");
  EXPECT_TRUE(client->ReadsEnd());
}

TEST(StandInServeCommandTest, TheClientLeavingEndsAndReapsTheCommand) {
  // The command ignores the end of its input, so only the stand-in can end it.
  CommandRunning running("echo $$; exec sleep 600 </dev/null");
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  const pid_t pid = PidFrom(client->ReadLine());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  client->Close();
  // Once reaped, the pid names nothing (a zombie would still take signal 0).
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(StandInServeCommandTest, AHelloWithTheWrongTokenStartsNothing) {
  ScratchDir marks;
  const std::string mark = marks.Sub("started");
  CommandRunning running("touch " + mark + "; cat");
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  Client refused(running.socket());
  ASSERT_TRUE(refused.Send(HelloLine("wrong") + "bytes for the command\n"));
  EXPECT_EQ(refused.ReadLine(), std::string(kBadTokenReply));
  EXPECT_TRUE(refused.ReadsEnd());
  EXPECT_FALSE(std::filesystem::exists(mark));
  // The mark does show a command that runs.
  const std::unique_ptr<Client> admitted = running.Admitted();
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(mark); }));
}

TEST(StandInShutdownTest, RemovesItsEntriesAndExitsZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Running running;
    ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
    const std::unique_ptr<Client> idle = running.Admitted();
    Client silent(running.socket());
    const std::string token = TokenIn(running.dir);

    const int status = running.stand_in.Stop(signal);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::is_directory(running.dir));
    EXPECT_EQ(EntriesOf(running.dir), std::set<std::string>());
    EXPECT_TRUE(idle->ReadsEnd());
    EXPECT_EQ(running.stand_in.Output(), "ready " + running.dir + "\n");
    EXPECT_EQ(running.stand_in.Errors().find(token), std::string::npos);
  }
}

TEST(StandInShutdownTest, EndsTheCommandsItStarted) {
  CommandRunning running("echo $$; exec sleep 600");
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::unique_ptr<Client> client = running.Admitted();
  const pid_t pid = PidFrom(client->ReadLine());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(running.stand_in.Stop(SIGTERM), 0);
  // Orphaned, it is reaped by whoever adopts it; until then it is a zombie or gone.
  EXPECT_TRUE(Eventually([&] {
    const std::string state = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    return state.empty() || state.find(") Z") != std::string::npos;
  }));
}

// The shim, the stand-in's reason to exist, works against it end to end.
TEST(StandInShimTest, TheShimsCheckPassesAndItsRelayCarriesMcp) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const std::string shim_dir = "--halvoren-control-dir=" + running.dir;

  const Finished check = RunToEnd({HALVOREN_SHIM_PATH, "--halvoren-check", shim_dir}, "");
  EXPECT_EQ(check.out, R"({"browserVersion":"halvoren-stand-in/1.0.0","ok":true,"tools":23})"
                       "\n");
  EXPECT_EQ(check.err, "");
  EXPECT_TRUE(WIFEXITED(check.status) && WEXITSTATUS(check.status) == 0) << check.status;

  const Finished relay =
      RelayToEnd({HALVOREN_SHIM_PATH, shim_dir},
                 Request(1, "ping") + ToolCall(2, "echo", Args({{"text", "through the shim"}})), 2);
  EXPECT_EQ(
      relay.out,
      R"({"id":1,"jsonrpc":"2.0","result":{}})"
      "\n"
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"through the shim","type":"text"}]}})"
      "\n");
  EXPECT_EQ(relay.err, "");
  EXPECT_TRUE(WIFEXITED(relay.status) && WEXITSTATUS(relay.status) == 0) << relay.status;
}

// What a client of the stateless era sends first, its probe, and a call, through the relay.
TEST(StandInShimTest, TheShimsRelayCarriesTheStatelessEra) {
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const Finished relay = RelayToEnd(
      {HALVOREN_SHIM_PATH, "--halvoren-control-dir=" + running.dir},
      StatelessRequest("server-discover-probe-1", "server/discover") +
          StatelessRequest(1, "tools/call",
                           Args({{"name", "add"}, {"arguments", Args({{"a", 2}, {"b", 3}})}})),
      2);
  EXPECT_EQ(
      relay.out,
      Concat({R"({"id":"server-discover-probe-1","jsonrpc":"2.0","result":{)", kServerInfoMeta,
              R"(,"cacheScope":"public","capabilities":{"tools":{"listChanged":true}},)"
              R"("resultType":"complete","supportedVersions":["2026-07-28"],"ttlMs":0}})"
              "\n"
              R"({"id":1,"jsonrpc":"2.0","result":{)",
              kServerInfoMeta,
              R"(,"content":[{"text":"5","type":"text"}],"resultType":"complete"}})"
              "\n"}));
  EXPECT_EQ(relay.err, "");
  EXPECT_TRUE(WIFEXITED(relay.status) && WEXITSTATUS(relay.status) == 0) << relay.status;
}

// A client that pipelines: it writes 300 generate_text calls of 100 KB each while it reads the
// replies, and keeps its input open until it has them all. The shim holds back both directions
// while one of its writes waits, so a stand-in that stopped reading while it wrote a reply would
// stall the whole chain as soon as the requests fill the socket between the two; each request
// carries a few KiB of padding (an argument the tool ignores) so that they do. Every call must be
// answered exactly once, with its own id and its full text. (Replies of 1 MB made the stand-in
// spend so long making a batch of them between two writes, on two loaded cores, that the client
// heard nothing for longer than its patience.)
TEST(StandInShimTest, PipelinedLargeCallsThroughTheShimAreEachAnsweredOnce) {
  constexpr int kCalls = 300;
  constexpr int32_t kTextBytes = 100'000;
  Running running;
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  Piped shim({HALVOREN_SHIM_PATH, "--halvoren-control-dir=" + running.dir});

  std::string text(static_cast<size_t>(kTextBytes), ' ');
  static constexpr std::string_view kPattern = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = 0; i < text.size(); ++i) text[i] = kPattern[i % kPattern.size()];
  JsonObject item;
  SetMember(item, "type", "text");
  SetMember(item, "text", text);
  JsonObject result;
  SetMember(result, "content", JsonArray{JsonValue(std::move(item))});
  JsonObject reply;
  SetMember(reply, "jsonrpc", "2.0");
  SetMember(reply, "id", 0);
  SetMember(reply, "result", std::move(result));
  // "id" sorts first, so each reply is this prefix, its id, and the same rest.
  constexpr std::string_view kIdPrefix = "{\"id\":";
  const std::string reply_rest =
      ToJsonLine(JsonValue(std::move(reply))).substr(kIdPrefix.size() + 1);

  std::thread client_writes([&] {
    const std::string padding(4096, '.');
    for (int32_t id = 1; id <= kCalls; ++id) {
      const std::string request =
          ToolCall(id, "generate_text", Args({{"size", kTextBytes}, {"padding", padding}}));
      if (!WriteEverything(shim.in(), request)) return;
    }
  });

  std::vector<int> answers(kCalls + 1, 0);
  int replies = 0;
  int unexpected = 0;
  std::string pending;
  size_t searched = 0;
  std::vector<char> chunk(1 << 20);
  while (replies + unexpected < kCalls) {
    pollfd entry{.fd = shim.out(), .events = POLLIN, .revents = 0};
    // Silence this long means the chain has stalled.
    if (::poll(&entry, 1, 30000) != 1) break;
    const ssize_t got = ::read(shim.out(), chunk.data(), chunk.size());
    if (got <= 0) break;
    pending.append(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t feed; (feed = pending.find('\n', searched)) != std::string::npos;) {
      const std::string_view line(pending.data() + start, feed + 1 - start);
      int32_t id = 0;
      if (line.starts_with(kIdPrefix)) {
        std::from_chars(line.data() + kIdPrefix.size(), line.data() + line.size(), id);
      }
      const std::string id_text = std::to_string(id);
      if (id >= 1 && id <= kCalls && line.starts_with(kIdPrefix) &&
          line.substr(kIdPrefix.size(), id_text.size()) == id_text &&
          line.substr(kIdPrefix.size() + id_text.size()) == reply_rest) {
        ++answers[static_cast<size_t>(id)];
        ++replies;
      } else {
        ++unexpected;
        ADD_FAILURE() << "unexpected reply of " << line.size() << " bytes: " << line.substr(0, 200);
      }
      start = feed + 1;
      searched = start;
    }
    pending.erase(0, start);
    searched = pending.size();
  }
  // A stalled chain leaves the writer blocked on the shim's input; only the shim's end frees it.
  if (replies != kCalls) ::kill(shim.pid(), SIGKILL);
  client_writes.join();
  EXPECT_EQ(replies, kCalls);
  EXPECT_EQ(unexpected, 0);
  std::string not_once;
  for (int id = 1; id <= kCalls; ++id) {
    if (answers[static_cast<size_t>(id)] != 1) not_once += ' ' + std::to_string(id);
  }
  EXPECT_EQ(not_once, "") << "calls not answered exactly once";
  EXPECT_EQ(pending, "");
  shim.CloseIn();
  const int status = shim.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shim.Errors(), "");
}

TEST(StandInShimTest, TheShimsCheckFailsWithAnotherToolCount) {
  Running running({"--tools=22"});
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  const Finished check = RunToEnd(
      {HALVOREN_SHIM_PATH, "--halvoren-check", "--halvoren-control-dir=" + running.dir}, "");
  EXPECT_NE(check.out.find("MCP_FAILED"), std::string::npos) << check.out;
  EXPECT_TRUE(WIFEXITED(check.status) && WEXITSTATUS(check.status) == 1) << check.status;
}

// How many tools a client that lists them through the shim's relay is shown; nothing when no
// tools/list answer comes back.
std::optional<size_t> ToolsThroughTheShim(const std::string& dir) {
  const Finished relay = RelayToEnd({HALVOREN_SHIM_PATH, "--halvoren-control-dir=" + dir},
                                    Request(1, "tools/list"), 1);
  const std::optional<JsonValue> reply = ParseJson(relay.out);
  const JsonArray* tools = reply ? ArrayAtPath(ObjectOf(*reply), "result.tools") : nullptr;
  if (!tools) return std::nullopt;
  return tools->size();
}

std::string RecordedPid(const std::string& dir) {
  const std::optional<JsonValue> record = ParseJson(ReadFileText(dir + "/control.json"));
  const std::optional<int32_t> pid = record ? IntMemberOf(ObjectOf(*record), "pid") : std::nullopt;
  return pid ? std::to_string(*pid) : "";
}

// A browser that crashes leaves its files behind; the next one started on the same directory
// replaces them, and a client then meets the new one, with its own token and its own tools.
TEST(StandInRestartTest, StartsAgainOnWhatOneKilledHardLeft) {
  Running running({"--tools=5"});
  ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
  EXPECT_EQ(ToolsThroughTheShim(running.dir), 5u);
  const std::unique_ptr<Client> connected = running.Admitted();

  const struct {
    std::vector<std::string> arguments;
    size_t tools;
  } restarts[] = {{{"--tools=7"}, 7}, {{}, 23}};
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.tools);
    const std::string old_token = TokenIn(running.dir);
    const std::string old_pid = std::to_string(running.stand_in.pid());
    const int status = running.stand_in.KillHard();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(EntriesOf(running.dir),
              (std::set<std::string>{"control.json", "control.sock", "control.token"}));
    EXPECT_EQ(RecordedPid(running.dir), old_pid);
    const Finished away = RunToEnd(
        {HALVOREN_SHIM_PATH, "--halvoren-check", "--halvoren-control-dir=" + running.dir}, "");
    EXPECT_TRUE(WIFEXITED(away.status) && WEXITSTATUS(away.status) == 2) << away.status;

    running.stand_in.StartAgain(Running::WithDir(running.dir, restart.arguments));
    ASSERT_TRUE(running.stand_in.ready()) << running.stand_in.Errors();
    EXPECT_NE(TokenIn(running.dir), old_token);
    EXPECT_EQ(RecordedPid(running.dir), std::to_string(running.stand_in.pid()));
    EXPECT_EQ(ToolsThroughTheShim(running.dir), restart.tools);
  }
  // A connection to the killed one has ended with it.
  EXPECT_TRUE(connected->ReadsEnd());
  const Finished check = RunToEnd(
      {HALVOREN_SHIM_PATH, "--halvoren-check", "--halvoren-control-dir=" + running.dir}, "");
  EXPECT_EQ(check.out, R"({"browserVersion":"halvoren-stand-in/1.0.0","ok":true,"tools":23})"
                       "\n");
  EXPECT_EQ(check.err, "");
  EXPECT_TRUE(WIFEXITED(check.status) && WEXITSTATUS(check.status) == 0) << check.status;
}

// Killed outright, a stand-in is a zombie until its parent reaps it, and a parent that starts
// the next one at once may not have reaped it yet: the pid still takes signal 0, but names no
// browser.
TEST(StandInRestartTest, StartsWhileTheKilledOneWaitsToBeReaped) {
  Running first;
  ASSERT_TRUE(first.stand_in.ready()) << first.stand_in.Errors();
  const std::string stat_path = "/proc/" + std::to_string(first.stand_in.pid()) + "/stat";
  ASSERT_EQ(::kill(first.stand_in.pid(), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ReadFileText(stat_path).find(") Z") != std::string::npos; }));

  StandIn second({ControlDirArg(first.dir)});
  EXPECT_TRUE(second.ready()) << second.Errors();
  EXPECT_EQ(RecordedPid(first.dir), std::to_string(second.pid()));
  EXPECT_EQ(ToolsThroughTheShim(first.dir), 23u);
  const int status = first.stand_in.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace halvoren::stand_in::test_support
