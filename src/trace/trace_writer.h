// The trace's thin driver: it gives the recorder the clock's time with each event and appends
// the lines it answers with to the file. A line the file does not take is dropped, so tracing
// never holds or breaks the relay.
#ifndef HALVOREN_TRACE_TRACE_WRITER_H_
#define HALVOREN_TRACE_TRACE_WRITER_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trace/trace_file.h"
#include "trace/trace_recorder.h"

namespace halvoren {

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
  void End();

 private:
  TraceWriter(TraceRecorder recorder, TraceFile file)
      : recorder_(std::move(recorder)), file_(std::move(file)) {}
  void Flush();

  TraceRecorder recorder_;
  TraceFile file_;
};

}  // namespace halvoren

#endif  // HALVOREN_TRACE_TRACE_WRITER_H_
