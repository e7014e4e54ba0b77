// The trace of --halvoren-trace as a part that does no I/O: it makes no system call, reads no
// clock and keeps no file. It is fed the byte streams as the driver reads and writes them, and
// the session's events, each with the monotonic time it happened at, and answers with whole
// OTLP JSON lines (otlp_line.h) to append, one finished span each.
//
// What makes a span, and when it ends:
//   a request of the client's    kind SERVER (the shim is the client's MCP server): from the
//                                read that ends it, to the answer written to the client, the
//                                client's cancellation of it, or the end of the run.
//   a request of the browser's   kind CLIENT (it asks the client): from the moment it is written
//                                to the client, to the client's answer, a cancellation written
//                                to the client (by the browser, or by the shim when the browser
//                                went), or the end of the run.
//   the browser away             kind INTERNAL, "halvoren.browser_away" (--halvoren-reconnect):
//                                from "lost" (or from the start, when the first start-up did not
//                                find it) to "back" or the end of the run.
// Notifications are no spans: a cancellation ends its request's span (error.type "cancelled"),
// a progress notification counts on the span of the request that gave its progressToken.
//
// What it reads, by construction: of each message only the method's name, the id, the tool or
// prompt name, params._meta's traceparent and progressToken, a cancellation's requestId, a
// progress notification's progressToken, the error's code, the result's isError and the
// protocol version (a date, else none), as the scanner (rpc/message_scanner.h) keeps them, and the
// message's size. No argument, result, error message, resource URI or other _meta value is ever
// seen here, so none can reach a line; and what is seen is written cleared of the token
// (HideSecret), which a peer may put in a name or an id of its choosing.
//
// An answer counts once its line has ended well-formed (a malformed line is no answer to the
// peer either); a request's span begins as its object closes and is forgotten unwritten when its
// line turns out malformed. At most kMaxOpenSpans spans are open; requests beyond are not traced.
#ifndef HALVOREN_TRACE_TRACE_RECORDER_H_
#define HALVOREN_TRACE_TRACE_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_shadow.h"
#include "rpc/message_scanner.h"
#include "trace/otlp_line.h"

namespace halvoren {

// Spans open at once; as many as the session keeper follows requests.
inline constexpr size_t kMaxOpenSpans = 4096;
inline constexpr std::string_view kAwaySpanName = "halvoren.browser_away";

struct TraceSettings {
  // Draws every id: the session's, each trace's and each span's.
  uint64_t seed = 0;
  // A monotonic time of the events' clock, and the Unix time in nanoseconds at that moment.
  int64_t anchor_us = 0;
  int64_t anchor_unix_ns = 0;
  TraceResource resource;
  // With --halvoren-reconnect the shim answers some requests itself: the browser's own bytes
  // are then fed as well (OnFromBrowser), to tell its answers from the shim's.
  bool shim_answers = false;
};

class TraceRecorder {
 public:
  explicit TraceRecorder(TraceSettings settings);

  // The client's bytes as read.
  void OnFromClient(int64_t now_us, std::string_view bytes);
  // Bytes as written to the client: the browser's, passed on, and the shim's own.
  void OnToClient(int64_t now_us, std::string_view bytes);
  // The browser's bytes as read (only with shim_answers).
  void OnFromBrowser(int64_t now_us, std::string_view bytes);
  // A new channel: what the last one left of a line is no line of the new one's.
  void OnChannelOpened(int64_t now_us);
  // The browser went, the session being kept; and came back.
  void OnBrowserLost(int64_t now_us);
  void OnBrowserBack(int64_t now_us);
  // The run ends: every span still open ends now (error.type "unanswered"), the away span
  // without an error.
  void OnEnd(int64_t now_us);

  // From now on, the text of every span (names, ids, versions: what peers chose) is written
  // cleared of the secret `shadow` hides as well as of those given before: a peer may quote the
  // token in the id or method of its own request.
  void HideSecret(const SecretShadow& shadow);

  // The lines of the spans ended since the last call, each ending with a line feed.
  std::vector<std::string> TakeLines();

  size_t open_spans() const { return spans_.size(); }
  const std::string& session_id() const { return session_id_; }

  // How a span ends.
  struct Outcome {
    std::string error_type;
    std::string status_code;
    std::optional<uint64_t> response_bytes;
    bool answered_by_shim = false;
  };

 private:
  enum class Side : uint8_t { kClient, kBrowser };
  struct OpenSpan {
    Side side = Side::kClient;
    std::string id_key;
    std::string progress_key;
    std::string method;
    std::string target;
    std::string id_text;
    // The id as the nearest double (IdAsDouble), when it is a number.
    std::optional<double> id_number;
    // Its own, from params._meta (the stateless era), when it names one.
    std::string protocol_version;
    // gen_ai.tool.name or gen_ai.prompt.name, as the target is.
    std::string_view target_attribute;
    TraceId trace_id{};
    SpanId span_id{};
    std::optional<SpanId> parent_span_id;
    int64_t start_us = 0;
    uint64_t request_bytes = 0;
    int64_t progress = 0;
    // Its line has ended well-formed.
    bool confirmed = false;
    // An answer to it is on the line in progress.
    bool answer_pending = false;
    // The browser has sent its answer (shim_answers): one the client gets otherwise is the shim's.
    bool browser_answered = false;
    // The browser's line in progress answers it.
    bool browser_answer_on_line = false;
  };
  struct PendingAnswer {
    uint64_t serial = 0;
    Outcome outcome;
  };
  // One direction's bytes, followed line by line.
  struct Stream {
    MessageScanner scanner;
    // Bytes of the line in progress since the last message closed (or the line began).
    uint64_t since_message = 0;
    std::vector<uint64_t> line_requests;
    std::vector<PendingAnswer> line_answers;
    // For the browser's own stream: the spans its line in progress answers.
    std::vector<uint64_t> line_browser_answers;
  };
  enum class StreamRole : uint8_t { kFromClient, kToClient, kFromBrowser };

  void Feed(Stream& stream, StreamRole role, int64_t now_us, std::string_view bytes);
  void OnMessage(Stream& stream, StreamRole role, int64_t now_us, const MessageFacts& facts,
                 uint64_t bytes);
  void OnLineEnd(Stream& stream, StreamRole role, int64_t now_us, bool well_formed);
  void OpenRequest(Stream& stream, Side side, int64_t now_us, const MessageFacts& facts,
                   uint64_t bytes);
  void AnswerOnLine(Stream& stream, Side side, const MessageFacts& facts, uint64_t bytes);
  void Cancel(Side side, std::string_view request_id, int64_t now_us);
  void CountProgress(Side side, std::string_view token);
  std::optional<uint64_t> FindOpen(Side side, std::string_view raw_id) const;
  std::optional<uint64_t> FindAnswered(Side side, std::string_view raw_id) const;
  void Forget(uint64_t serial);
  void EndSpan(uint64_t serial, int64_t now_us, const Outcome& outcome);
  void EndAway(int64_t now_us);
  void Emit(FinishedSpan span);
  int64_t UnixNanos(int64_t now_us) const;
  uint64_t NextRandom();
  SpanId NewSpanId();
  TraceId NewTraceId();

  const TraceSettings settings_;
  uint64_t random_state_;
  std::string session_id_;
  std::string protocol_version_;
  Stream from_client_;
  Stream to_client_;
  Stream from_browser_;
  uint64_t next_serial_ = 1;
  std::map<uint64_t, OpenSpan> spans_;
  // Side and IdKey of the request's id, to its span; several when a peer reuses an open id.
  std::multimap<std::string, uint64_t> by_id_;
  std::map<std::string, uint64_t> by_progress_;
  SecretShadow hidden_;
  std::optional<int64_t> away_since_us_;
  int64_t shim_answers_while_away_ = 0;
  bool ended_ = false;
  std::vector<std::string> lines_;
};

}  // namespace halvoren

#endif  // HALVOREN_TRACE_TRACE_RECORDER_H_
