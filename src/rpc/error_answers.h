// Answering a client's requests in the browser's place, when the browser cannot: each request
// gets an error answer at once, so that the client shows why instead of waiting for a time-out.
#ifndef HALVOREN_RPC_ERROR_ANSWERS_H_
#define HALVOREN_RPC_ERROR_ANSWERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/message_scanner.h"

namespace halvoren {

// The JSON-RPC error code of every error answer the shim gives itself. It lies outside the range
// JSON-RPC reserves (-32768 to -32000), since MCP keeps that range for itself and its SDKs
// (-32000 is their own "connection closed"); the failure's code goes in data.code.
inline constexpr int32_t kShimErrorCode = -31000;
// A client line longer than this is dropped unanswered, as the channel's line reader would.
inline constexpr uint64_t kMaxAnsweredLineBytes = 1048576;
// Requests of one batch that are answered; more are dropped.
inline constexpr size_t kMaxAnsweredBatch = 4096;

// {"error":{"code":-31000,"data":{"code":CODE},"message":MESSAGE},"id":ID,"jsonrpc":"2.0"} and a
// line feed, `id` being the canonical text of the request's id.
std::string BuildErrorAnswer(std::string_view id, std::string_view code, std::string_view message);

// A tool call answered as a failed tool call, which clients show the model, rather than as a
// protocol error, which several hide: {"id":ID,"jsonrpc":"2.0","result":{"content":[{"text":
// TEXT,"type":"text"}],"isError":true}} and a line feed; in the stateless era the result also
// carries "resultType":"complete", as that revision's results do.
std::string BuildToolErrorAnswer(std::string_view id, std::string_view text, bool stateless);

// Appends to `out` the answers to the requests of one line, each built as a line of its own: as
// they are for a line of single messages, as one array on one line for a batch.
void AppendLineAnswers(const std::vector<std::string>& answers, bool batch, std::string& out);

// Follows the client's lines as they stream past and answers each request with an error saying
// `code` and `message`; notifications, responses and lines that are not JSON go unanswered.
class RequestAnswerer {
 public:
  RequestAnswerer(std::string_view code, std::string_view message);

  // Takes the next bytes of the client's stream and appends to `answers` one line for each
  // line they complete that holds requests (an array of answers for a batch). Returns the number
  // of lines completed.
  size_t Take(std::string_view bytes, std::string& answers);

  // The same, for a caller that scans the client's stream itself: each message, then each line
  // end with the scanner that saw it.
  void OnMessage(const MessageFacts& facts);
  void OnLineEnd(const MessageScanner& scanner, std::string& answers);

 private:
  MessageScanner scanner_;
  std::string code_;
  std::string message_;
  std::vector<std::string> ids_;
};

// Answers the requests read from `in` with errors written to `out`, until `in` ends, `out`
// cannot be written, or `idle_ms` pass without a new line. Does nothing when `in` is a terminal:
// no client speaks JSON-RPC from a keyboard, and the user would wait for nothing.
void AnswerRequestsUntilQuiet(int in, int out, std::string_view code, std::string_view message,
                              int idle_ms);

}  // namespace halvoren

#endif  // HALVOREN_RPC_ERROR_ANSWERS_H_
