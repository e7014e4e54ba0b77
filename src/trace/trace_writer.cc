#include "trace/trace_writer.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/eintr.h"
#include "report/failure_report.h"
#include "trace/trace_path.h"

namespace halvoren {
namespace {

uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  // Only ids are drawn from it: a seed that differs between runs is enough.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 20 ^
         static_cast<uint64_t>(::getpid()) << 40;
}

int64_t UnixNanosNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::optional<TraceFile> OpenTraceFile(std::string_view path_switch) {
  if (!path_switch.empty()) return TraceFile::Open(ExpandTracePath(path_switch, ::getpid()));
  const std::optional<std::string> path = DefaultTracePath();
  if (!path || !MakeTraceDirectories(*path)) return std::nullopt;
  return TraceFile::Open(*path);
}

}  // namespace

std::optional<TraceWriter> TraceWriter::Start(std::string_view path_switch,
                                              std::string_view version, bool shim_answers) {
  std::optional<TraceFile> file = OpenTraceFile(path_switch);
  if (!file) {
    SayOnStderr(kTraceUnwritableLine);
    return std::nullopt;
  }
  TraceSettings settings;
  settings.seed = RandomSeed();
  settings.anchor_us = MonotonicMicros();
  settings.anchor_unix_ns = UnixNanosNow();
  settings.resource = TraceResource{.version = std::string(version), .pid = ::getpid()};
  settings.shim_answers = shim_answers;
  return TraceWriter(TraceRecorder(std::move(settings)), std::move(*file));
}

void TraceWriter::FromClient(std::string_view bytes) {
  recorder_.OnFromClient(MonotonicMicros(), bytes);
  Queue();
}

void TraceWriter::ToClient(std::string_view bytes) {
  recorder_.OnToClient(MonotonicMicros(), bytes);
  Queue();
}

void TraceWriter::FromBrowser(std::string_view bytes) {
  recorder_.OnFromBrowser(MonotonicMicros(), bytes);
  Queue();
}

void TraceWriter::ChannelOpened() { recorder_.OnChannelOpened(MonotonicMicros()); }

void TraceWriter::BrowserLost() {
  recorder_.OnBrowserLost(MonotonicMicros());
  Queue();
}

void TraceWriter::BrowserBack() {
  recorder_.OnBrowserBack(MonotonicMicros());
  Queue();
}

void TraceWriter::End() {
  recorder_.OnEnd(MonotonicMicros());
  Queue();
  WriteQueued();
}

int TraceWriter::Poll(pollfd* entries, nfds_t count, int timeout_ms) {
  // A full batch is written once nothing is ready: the relay's work comes first.
  if (queued_.size() >= kTraceBatchBytes) {
    const int ready = HandleEintr([&] { return ::poll(entries, count, 0); });
    if (ready != 0) return ready;
    WriteQueued();
  }
  const bool wait_longer = !queued_.empty() && (timeout_ms < 0 || timeout_ms > kTraceIdleMs);
  const int64_t start_us = MonotonicMicros();
  const int ready =
      HandleEintr([&] { return ::poll(entries, count, wait_longer ? kTraceIdleMs : timeout_ms); });
  if (ready != 0) return ready;
  WriteQueued();
  if (!wait_longer) return 0;
  // Rounded up, so that the wait is never cut short.
  const int left_ms =
      timeout_ms < 0
          ? -1
          : std::max<int>(0, timeout_ms - static_cast<int>((MonotonicMicros() - start_us) / 1000));
  return HandleEintr([&] { return ::poll(entries, count, left_ms); });
}

void TraceWriter::Queue() {
  for (const std::string& line : recorder_.TakeLines()) {
    if (queued_.size() + line.size() <= kTraceQueueBytes) queued_ += line;
  }
}

void TraceWriter::WriteQueued() {
  if (queued_.empty()) return;
  file_.Append(queued_);
  // A burst's room is given back; a batch's is kept for the next.
  if (queued_.capacity() > 2 * kTraceBatchBytes) {
    queued_ = std::string();
  } else {
    queued_.clear();
  }
}

}  // namespace halvoren
