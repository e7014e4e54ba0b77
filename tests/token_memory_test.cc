// The access token does not outlive its use: once the hello is written, no byte string of the
// shim's memory holds it any more, while the relay runs on and while check mode waits for the
// browser. The shim is read from the outside through /proc/PID/mem, as an attacker who can read
// its memory later would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "support/browser_scripts.h"
#include "support/fixtures.h"
#include "support/proc_state.h"
#include "support/shim_process.h"

namespace halvoren::test_support {
namespace {

// Larger mappings are a sanitizer's shadow memory, not the shim's own.
constexpr size_t kMaxMappingBytes = 64 << 20;

// A token no other byte string of the shim's memory could hold by chance.
std::string FreshToken() {
  std::random_device random;
  std::string token = "tok-";
  char hex[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", random());
    token += hex;
  }
  return token;
}

// Scans the shim's memory for the token and for a string it must still hold (the browser's
// version from the hello reply, kept for the run), which shows that the scan sees its heap.
void ExpectTokenGoneButReplyThere(pid_t pid, const std::string& token, const std::string& kept) {
  const MemoryScan token_scan = FindInMemory(pid, token, kMaxMappingBytes);
  if (!token_scan.opened) GTEST_SKIP() << "/proc/" << pid << "/mem cannot be read here";
  EXPECT_TRUE(token_scan.holders.empty())
      << "the token is still in " << testing::PrintToString(token_scan.holders) << " ("
      << token_scan.bytes_read << " bytes read)";
  const MemoryScan kept_scan = FindInMemory(pid, kept, kMaxMappingBytes);
  EXPECT_FALSE(kept_scan.holders.empty())
      << "the scan found not even the hello reply in " << kept_scan.bytes_read << " bytes";
}

TEST(TokenMemory, GoneOnceTheHelloIsWrittenWhileTheRelayRuns) {
  const std::string token = FreshToken();
  const std::string version = "browser-" + FreshToken();
  std::string received;
  const std::string admit = R"({"id":"hv-hello","result":{"browserVersion":")" + version + "\"}}\n";
  const std::string notice = R"({"jsonrpc":"2.0","method":"notifications/message"})"
                             "\n";
  // The token file as a browser writes it, line feed included: trimming must leave no copy.
  FakeBrowserDir dir(AnswerLinesAndStayOpen({admit + notice}, received), token + "\n");
  ShimProcess shim({.args = {dir.ControlDirArg()}});
  // The browser's first message reached the client: the hello is behind, the relay runs.
  std::string line;
  ASSERT_TRUE(ReadLineFrom(shim.out(), line));
  ASSERT_EQ(line + "\n", notice);
  ExpectTokenGoneButReplyThere(shim.pid(), token, version);
  shim.CloseIn();
  EXPECT_EQ(shim.Wait(), 0);
  dir.Join();
  // The browser did get the token.
  EXPECT_NE(received.find("\"token\":\"" + token + "\""), std::string::npos) << received;
}

TEST(TokenMemory, GoneOnceTheHelloIsWrittenWhileCheckModeWaits) {
  const std::string token = FreshToken();
  const std::string version = "browser-" + FreshToken();
  std::promise<void> initialize_read;
  std::promise<void> scanned;
  std::future<void> go_on = scanned.get_future();
  FakeBrowserDir dir(
      [&](int fd) {
        std::string hello;
        std::string initialize;
        if (!ReadLineFrom(fd, hello)) return;
        WriteString(fd, R"({"result":{"browserVersion":")" + version + "\"}}\n");
        if (!ReadLineFrom(fd, initialize)) return;
        // The shim now waits for the answer to initialize.
        initialize_read.set_value();
        go_on.wait();
        WriteString(fd, kInitializeReply);
        std::string tools_list;
        if (ReadLineFrom(fd, tools_list)) WriteString(fd, ToolsListReply(23));
      },
      "\t" + token + " \r\n");
  ShimProcess shim({.args = {"--halvoren-check", dir.ControlDirArg()}});
  initialize_read.get_future().wait();
  ExpectTokenGoneButReplyThere(shim.pid(), token, version);
  scanned.set_value();
  EXPECT_EQ(ReadAllFrom(shim.out()), R"({"browserVersion":")" + version +
                                         R"(","ok":true,"tools":23})"
                                         "\n");
  EXPECT_EQ(shim.Wait(), 0);
  dir.Join();
}

}  // namespace
}  // namespace halvoren::test_support
