#include "trace/trace_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvoren {
namespace {

constexpr int64_t kStartUs = 5000000;

TraceRecorder Recorder(bool shim_answers = false) {
  TraceSettings settings;
  settings.seed = 7;
  settings.anchor_us = kStartUs;
  settings.anchor_unix_ns = 1700000000000000000;
  settings.resource = TraceResource{.version = "1.2.3", .pid = 321};
  settings.shim_answers = shim_answers;
  return TraceRecorder(settings);
}

// The whole line of one tools/call, byte for byte (the seed fixes the ids drawn; the sizes are
// those of the request's and the answer's lines without their line feeds): the OTLP file exporter's
// shape (ids in hex, times and integers as decimal strings, kind and status code as numbers), the
// MCP conventions' names, the trace context of the request's _meta as the parent, and nothing of
// the arguments, the result or the other _meta members.
TEST(TraceRecorder, AToolCallIsOneLineOfOtlpJson) {
  TraceRecorder recorder = Recorder();
  recorder.OnFromClient(
      kStartUs + 1000, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo",)"
                       R"("arguments":{"text":"secret words"},"_meta":{"progressToken":"p1",)"
                       R"("traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",)"
                       R"("io.example/key":"secret meta"}}})"
                       "\n");
  recorder.OnToClient(kStartUs + 1500,
                      R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                      R"({"progressToken":"p1","progress":1,"message":"secret progress"}})"
                      "\n");
  EXPECT_TRUE(recorder.TakeLines().empty());
  recorder.OnToClient(kStartUs + 3500,
                      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text",)"
                      R"("text":"secret result"}],"isError":true}})"
                      "\n");
  const std::vector<std::string> lines = recorder.TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"resourceSpans":[{"resource":{"attributes":[)"
            R"({"key":"service.name","value":{"stringValue":"halvoren_mcp_shim"}},)"
            R"({"key":"service.version","value":{"stringValue":"1.2.3"}},)"
            R"({"key":"process.pid","value":{"intValue":"321"}}]},)"
            R"("scopeSpans":[{"scope":{"name":"halvoren_mcp_shim","version":"1.2.3"},"spans":[{)"
            R"("attributes":[)"
            R"({"key":"mcp.method.name","value":{"stringValue":"tools/call"}},)"
            R"({"key":"jsonrpc.request.id","value":{"stringValue":"7"}},)"
            R"({"key":"gen_ai.tool.name","value":{"stringValue":"echo"}},)"
            R"({"key":"gen_ai.operation.name","value":{"stringValue":"execute_tool"}},)"
            R"({"key":"mcp.session.id","value":{"stringValue":")" +
                recorder.session_id() +
                R"("}},)"
                R"({"key":"network.transport","value":{"stringValue":"pipe"}},)"
                R"({"key":"error.type","value":{"stringValue":"tool_error"}},)"
                R"({"key":"halvoren.request.size","value":{"intValue":"241"}},)"
                R"({"key":"halvoren.response.size","value":{"intValue":"101"}},)"
                R"({"key":"halvoren.progress.count","value":{"intValue":"1"}}],)"
                R"("endTimeUnixNano":"1700000000003500000","kind":2,"name":"tools/call echo",)"
                R"("parentSpanId":"00f067aa0ba902b7","spanId":"022ab1ba804098e6",)"
                R"("startTimeUnixNano":"1700000000001000000","status":{"code":2},)"
                R"("traceId":"4bf92f3577b34da6a3ce929d0e0e4736"}]}]}]})"
                "\n");
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  EXPECT_EQ(recorder.open_spans(), 0u);
}

// A protocol version is a date: a text of any other shape, in an initialize's params or result or
// in a request's _meta, is no version, and as a _meta value or a result it stays out of the file.
TEST(TraceRecorder, OnlyADateCountsAsAProtocolVersion) {
  TraceRecorder recorder = Recorder();
  recorder.OnFromClient(kStartUs, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                  R"({"protocolVersion":"secret params"}})"
                                  "\n");
  recorder.OnToClient(kStartUs + 10, R"({"jsonrpc":"2.0","id":1,"result":)"
                                     R"({"protocolVersion":"secret result"}})"
                                     "\n");
  recorder.OnFromClient(kStartUs + 20,
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":)"
                        R"({"io.modelcontextprotocol/protocolVersion":"secret meta"}}})"
                        "\n");
  recorder.OnToClient(kStartUs + 30, R"({"jsonrpc":"2.0","id":2,"result":{}})"
                                     "\n");
  recorder.OnFromClient(kStartUs + 40,
                        R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":)"
                        R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"
                        "\n");
  recorder.OnToClient(kStartUs + 50, R"({"jsonrpc":"2.0","id":3,"result":{}})"
                                     "\n");
  const std::vector<std::string> lines = recorder.TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(lines[0].find("mcp.protocol.version"), std::string::npos);
  EXPECT_EQ(lines[1].find("mcp.protocol.version"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("mcp.protocol.version","value":{"stringValue":"2026-07-28"})"),
            std::string::npos);
}

struct OutcomeCase {
  std::string name;
  // What follows the client's request {"jsonrpc":"2.0","id":"a","method":"tools/list"}.
  std::string from_client;
  std::string to_client;
  // Attributes the span must have, each "key":...value... as written.
  std::vector<std::string> present;
  std::vector<std::string> absent;
  std::string status;
};

// How a request's span ends, each way.
TEST(TraceRecorder, EachEndingIsWrittenAsTheConventionsSay) {
  const std::vector<OutcomeCase> cases = {
      {"result",
       "",
       R"({"jsonrpc":"2.0","id":"a","result":{}})"
       "\n",
       {},
       {"error.type"},
       R"("status":{"code":0})"},
      {"error",
       "",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"no such secret"}})"
       "\n",
       {R"("error.type","value":{"stringValue":"-32601"})",
        R"("rpc.response.status_code","value":{"stringValue":"-32601"})"},
       {"secret"},
       R"("status":{"code":2})"},
      {"cancelled",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a",)"
       R"("reason":"secret"}})"
       "\n",
       "",
       {R"("error.type","value":{"stringValue":"cancelled"})"},
       {"secret", "halvoren.response.size"},
       R"("status":{"code":2})"},
      {"an answer under another spelling of the id",
       "",
       R"({"jsonrpc":"2.0","id":"\u0061","result":{}})"
       "\n",
       {R"("jsonrpc.request.id","value":{"stringValue":"a"})"},
       {"error.type"},
       R"("status":{"code":0})"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TraceRecorder recorder = Recorder();
    recorder.OnFromClient(kStartUs, R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"
                                    "\n");
    recorder.OnFromClient(kStartUs + 10, c.from_client);
    recorder.OnToClient(kStartUs + 20, c.to_client);
    const std::vector<std::string> lines = recorder.TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& text : c.present)
      EXPECT_NE(lines[0].find(text), std::string::npos) << text;
    for (const std::string& text : c.absent)
      EXPECT_EQ(lines[0].find(text), std::string::npos) << text;
    EXPECT_NE(lines[0].find(c.status), std::string::npos);
  }
}

// The browser's requests are the client's to answer: CLIENT spans, in an id space of their own.
TEST(TraceRecorder, TheBrowsersRequestsAreClientSpansOfTheirOwnIds) {
  TraceRecorder recorder = Recorder();
  recorder.OnFromClient(kStartUs, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                  "\n");
  recorder.OnToClient(kStartUs + 1, R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})"
                                    "\n");
  recorder.OnFromClient(kStartUs + 2, R"({"jsonrpc":"2.0","id":1,"result":{"roots":[]}})"
                                      "\n");
  std::vector<std::string> lines = recorder.TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("kind":3,"name":"roots/list")"), std::string::npos);
  recorder.OnToClient(kStartUs + 3, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"
                                    "\n");
  lines = recorder.TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("kind":2,"name":"tools/list")"), std::string::npos);
}

// A client's request is ended by the answer the client takes for it, as the session keeper
// takes it: under an equal id, else under the nearest double of its numeric id (a browser that
// holds ids as doubles answers so). An exact match comes first, and a string is never a number.
TEST(TraceRecorder, AnAnswerUnderTheNearestDoubleEndsTheClientsRequest) {
  const struct {
    std::string_view name;
    std::string_view answer_id;
    std::string_view ended;  // the jsonrpc.request.id of the span ended, or none
  } kCases[] = {
      {"the same spelling", "100000000000058720257", "100000000000058720257"},
      {"the nearest double", "1.0000000000005872e+20", "100000000000058720257"},
      {"an equal value", "1.00000000000058720256e20", "100000000000058720256"},
      {"a string of the digits", R"("100000000000058720257")", ""},
      {"another number", "1.0000000000005873e+20", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRecorder recorder = Recorder();
    recorder.OnFromClient(kStartUs,
                          R"({"jsonrpc":"2.0","id":100000000000058720257,"method":"ping"})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":100000000000058720256,"method":"ping"})"
                          "\n");
    recorder.OnToClient(kStartUs + 1, R"({"jsonrpc":"2.0","id":)" + std::string(c.answer_id) +
                                          R"(,"result":{}})"
                                          "\n");
    const std::vector<std::string> lines = recorder.TakeLines();
    if (c.ended.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("jsonrpc.request.id","value":{"stringValue":")" +
                            std::string(c.ended) + "\""),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(recorder.open_spans(), 1u);
  }
}

// A peer that never answers cannot grow the recorder: past the cap requests go untraced, and
// the end closes every span that was open.
TEST(TraceRecorder, OpenSpansAreBounded) {
  TraceRecorder recorder = Recorder();
  std::string requests;
  for (size_t i = 0; i < kMaxOpenSpans + 100; ++i) {
    requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"method":"ping"})"
                "\n";
  }
  recorder.OnFromClient(kStartUs, requests);
  EXPECT_EQ(recorder.open_spans(), kMaxOpenSpans);
  recorder.OnEnd(kStartUs + 1);
  EXPECT_EQ(recorder.open_spans(), 0u);
  const std::vector<std::string> lines = recorder.TakeLines();
  EXPECT_EQ(lines.size(), kMaxOpenSpans);
  EXPECT_NE(lines.back().find(R"("error.type","value":{"stringValue":"unanswered"})"),
            std::string::npos);
}

// With the session kept, the shim's own answers and the time the browser was away show.
TEST(TraceRecorder, TheShimsAnswersAndTheBrowsersAbsenceShow) {
  TraceRecorder recorder = Recorder(true);
  recorder.OnFromClient(kStartUs, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                  "\n");
  recorder.OnFromClient(kStartUs, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                  "\n");
  recorder.OnFromBrowser(kStartUs + 1, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                       "\n");
  recorder.OnToClient(kStartUs + 1, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                    "\n");
  recorder.OnBrowserLost(kStartUs + 10);
  recorder.OnToClient(kStartUs + 10,
                      R"({"error":{"code":-31000,"message":"gone"},"id":2,"jsonrpc":"2.0"})"
                      "\n");
  recorder.OnChannelOpened(kStartUs + 50);
  recorder.OnBrowserBack(kStartUs + 60);
  const std::vector<std::string> lines = recorder.TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].find("answered_by_shim"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("halvoren.answered_by_shim","value":{"boolValue":true})"),
            std::string::npos);
  EXPECT_NE(lines[2].find(R"("kind":1,"name":"halvoren.browser_away")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("halvoren.shim_answers","value":{"intValue":"1"})"),
            std::string::npos);
  EXPECT_NE(lines[2].find(R"("endTimeUnixNano":"1700000000000060000")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("startTimeUnixNano":"1700000000000010000")"), std::string::npos);
}

}  // namespace
}  // namespace halvoren
