// The lines a browser exchanges with the shim, and browser scripts built from them.
#ifndef HALVOREN_TESTS_SUPPORT_BROWSER_SCRIPTS_H_
#define HALVOREN_TESTS_SUPPORT_BROWSER_SCRIPTS_H_

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::test_support {

// The hello lines for the token "secret-token", the one FakeBrowserDir writes by default.
inline constexpr std::string_view kRelayHelloLine =
    R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
    R"({"kind":"external","name":"halvoren-browser-stdio","version":"1.0.0"},)"
    R"("token":"secret-token"}})"
    "\n";
inline constexpr std::string_view kCheckHelloLine =
    R"({"id":"hv-hello","jsonrpc":"2.0","method":"halvoren/hello","params":{"client":)"
    R"({"kind":"external","name":"halvoren-browser-check","version":"1.0.0"},)"
    R"("token":"secret-token"}})"
    "\n";
inline constexpr std::string_view kInitializeLine =
    R"({"id":"hv-check-init","jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"halvoren-browser-check","version":"1.0.0"},)"
    R"("protocolVersion":"2025-06-18"}})"
    "\n";
inline constexpr std::string_view kToolsListLine =
    R"({"id":"hv-check-tools","jsonrpc":"2.0","method":"tools/list"})"
    "\n";

inline constexpr std::string_view kAdmitReply =
    "{\"jsonrpc\":\"2.0\",\"id\":\"hv-hello\",\"result\":{}}\n";
inline constexpr std::string_view kInitializeReply =
    R"({"jsonrpc":"2.0","id":"hv-check-init","result":{"protocolVersion":"2025-06-18"}})"
    "\n";

// A tools/list reply whose "result.tools" holds `tools` entries.
std::string ToolsListReply(int tools);

// `line` written `times` times.
std::string Repeat(std::string_view line, int times);

// For each answer in turn: reads one line from the shim, then writes the answer. After the last
// answer the browser stops sending (the shim sees end of stream) but keeps listening until the
// shim hangs up. `received` gets every byte the browser received.
std::function<void(int fd)> AnswerLines(std::vector<std::string> answers, std::string& received);

// Like AnswerLines, but after the last answer the browser goes on sending nothing and keeps its
// side open, listening until the shim hangs up.
std::function<void(int fd)> AnswerLinesAndStayOpen(std::vector<std::string> answers,
                                                   std::string& received);

// Admits the shim, reads one line, writes `answer` whole and hangs up both ways without reading
// anything more; `hung_up` is set once it has. What the shim writes after that fails, while the
// answer may still wait on the channel for the shim to read.
std::function<void(int fd)> AnswerOnceAndHangUp(std::string answer, std::promise<void>& hung_up);

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_BROWSER_SCRIPTS_H_
