#include "check/self_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/text_forms.h"

namespace halvoren {
namespace {

std::string ToolsReply(int count) {
  std::string tools;
  for (int i = 0; i < count; ++i) {
    if (i > 0) tools += ',';
    tools += "{\"name\":\"tool" + std::to_string(i) + "\",\"inputSchema\":{\"type\":\"object\"}}";
  }
  return R"({"jsonrpc":"2.0","id":"hv-check-tools","result":{"tools":[)" + tools + "]}}";
}

struct CountCase {
  std::string reply;
  int32_t count;
};

TEST(ToolCountOfTest, CountsTheEntriesAtResultTools) {
  const CountCase kCases[] = {
      {ToolsReply(23), 23},
      {ToolsReply(22), 22},
      {ToolsReply(24), 24},
      {ToolsReply(23) + "\r", 23},
      {R"({"result":{"tools":[]}})", 0},
      // The entries themselves are not examined.
      {R"({"result":{"tools":[1,null,"x"],"nextCursor":"2"}})", 3},
      {R"({"result":[]})", -1},
      {R"({"result":null})", -1},
      {R"({"result":{"tools":{}}})", -1},
      {R"({"result":{"tools":"23"}})", -1},
      {R"({"result":{"tools":null}})", -1},
      {R"({"result":{}})", -1},
      {R"({"jsonrpc":"2.0","id":"hv-check-tools","error":{"code":-32601,"message":"no"}})", -1},
      {R"([{"result":{"tools":[]}}])", -1},
      {"not json", -1},
      {"", -1},
      {ToolsReply(23).substr(1), -1},
      {ToolsReply(23) + ",", -1},
  };
  for (const CountCase& c : kCases) {
    EXPECT_EQ(test_support::CountToolsInLine(c.reply), c.count) << c.reply;
  }
}

}  // namespace
}  // namespace halvoren
