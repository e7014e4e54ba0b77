// The trace's thin driver: it gives the recorder the clock's time with each event and queues
// the lines it answers with, which it appends to the file, several in one write, only where the
// relay would wait anyway: in its poll (Poll), when nothing has come for kTraceIdleMs, or the
// queue has grown to kTraceBatchBytes and nothing is ready, and at the end. Between reading
// bytes and passing them on, or while the other side has bytes waiting, the trace writes
// nothing. A line the queue or the file does not take is dropped, so tracing never holds or
// breaks the relay.
#ifndef HALVOREN_TRACE_TRACE_WRITER_H_
#define HALVOREN_TRACE_TRACE_WRITER_H_

#include <poll.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trace/trace_file.h"
#include "trace/trace_recorder.h"

namespace halvoren {

// How long queued lines wait for a quiet moment, at most, and how many bytes of them make a
// write worth its system call before one; beyond kTraceQueueBytes unwritten, lines are dropped
// as a full disk drops them, so the queue stays small whatever the traffic.
inline constexpr int kTraceIdleMs = 50;
inline constexpr size_t kTraceBatchBytes = 32 << 10;
inline constexpr size_t kTraceQueueBytes = 256 << 10;

inline constexpr std::string_view kTraceUnwritableLine =
    "The trace file cannot be opened; the session goes on without a trace.";

class TraceWriter {
 public:
  // The trace of this run into the file of `--halvoren-trace[=PATH]` (`path_switch`, empty for
  // the default place, whose directories are made). Says kTraceUnwritableLine on standard error
  // and returns nothing when there is no such place or the file cannot be opened.
  static std::optional<TraceWriter> Start(std::string_view path_switch, std::string_view version,
                                          bool shim_answers);

  void FromClient(std::string_view bytes);
  void ToClient(std::string_view bytes);
  void FromBrowser(std::string_view bytes);
  void ChannelOpened();
  void HideSecret(const SecretShadow& shadow) { recorder_.HideSecret(shadow); }
  void BrowserLost();
  void BrowserBack();
  // Ends the open spans and writes every queued line.
  void End();

  // poll(2), EINTR retried, for the relay's loop, which calls it where it would wait: queued
  // lines are written when they fill a batch and nothing is ready, or once nothing has come for
  // kTraceIdleMs, after which the wait goes on for the rest of `timeout_ms` (-1: without end).
  int Poll(pollfd* entries, nfds_t count, int timeout_ms);

 private:
  TraceWriter(TraceRecorder recorder, TraceFile file)
      : recorder_(std::move(recorder)), file_(std::move(file)) {}
  void Queue();
  void WriteQueued();

  TraceRecorder recorder_;
  TraceFile file_;
  // Whole lines, in the order the spans ended.
  std::string queued_;
};

}  // namespace halvoren

#endif  // HALVOREN_TRACE_TRACE_WRITER_H_
