#include "trace/trace_writer.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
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
  Flush();
}

void TraceWriter::ToClient(std::string_view bytes) {
  recorder_.OnToClient(MonotonicMicros(), bytes);
  Flush();
}

void TraceWriter::FromBrowser(std::string_view bytes) {
  recorder_.OnFromBrowser(MonotonicMicros(), bytes);
  Flush();
}

void TraceWriter::ChannelOpened() { recorder_.OnChannelOpened(MonotonicMicros()); }

void TraceWriter::BrowserLost() {
  recorder_.OnBrowserLost(MonotonicMicros());
  Flush();
}

void TraceWriter::BrowserBack() {
  recorder_.OnBrowserBack(MonotonicMicros());
  Flush();
}

void TraceWriter::End() {
  recorder_.OnEnd(MonotonicMicros());
  Flush();
}

void TraceWriter::Flush() {
  for (const std::string& line : recorder_.TakeLines()) file_.Append(line);
}

}  // namespace halvoren
