#include "relay/relay.h"

#include <poll.h>

#include <string_view>

#include "base/eintr.h"
#include "base/read_some.h"
#include "base/write_all.h"
#include "trace/trace_writer.h"

namespace halvoren {
namespace {

constexpr short kReadable = POLLIN | POLLERR | POLLHUP;

// Zero-filled by the loader and backed by memory only where a read writes into it, so a session
// of small messages touches one page of it instead of sixteen, each a page fault that a short
// run pays for. One relay runs per process, so one buffer serves.
char transfer_buffer[kRelayBufferBytes];

// The plain relay's watcher: it sees nothing, and the compiler leaves nothing of it.
struct Unwatched {
  void FromClient(std::string_view) {}
  void ToClient(std::string_view) {}
  void End() {}
  int Poll(pollfd* entries, nfds_t count, int timeout_ms) {
    return HandleEintr([&] { return ::poll(entries, count, timeout_ms); });
  }
};

template <typename Watcher>
int RelayUntilEnd(int channel, std::string_view pending, Watcher& watcher) {
  if (!WriteAll(1, pending)) return 1;
  watcher.ToClient(pending);
  char* const buffer = transfer_buffer;
  bool input_open = true;
  for (;;) {
    pollfd entries[2] = {
        {.fd = channel, .events = POLLIN, .revents = 0},
        {.fd = input_open ? 0 : -1, .events = POLLIN, .revents = 0},
    };
    const int timeout = input_open ? -1 : kQuietAfterInputMs;
    const int ready = watcher.Poll(entries, 2, timeout);
    if (ready < 0) return 1;
    if (ready == 0) return 0;

    // Bits outside the readable mask alone (POLLNVAL) would be reported again at once and spin
    // the loop for ever; such a side has ended.
    if (entries[0].revents != 0) {
      if ((entries[0].revents & kReadable) == 0) return 0;
      size_t got = 0;
      // Only stdin can be non-blocking; the channel ending or failing ends the relay alike.
      if (ReadSome(channel, buffer, kRelayBufferBytes, got) != ReadOutcome::kData) return 0;
      if (!WriteAll(1, std::string_view(buffer, got))) return 1;
      watcher.ToClient(std::string_view(buffer, got));
    }
    if (input_open && entries[1].revents != 0) {
      size_t got = 0;
      const ReadOutcome outcome = (entries[1].revents & kReadable) != 0
                                      ? ReadSome(0, buffer, kRelayBufferBytes, got)
                                      : ReadOutcome::kEnd;
      // A browser that sent its last answer and closed makes the write of the client's next
      // bytes fail while the rest of that answer still waits on the channel: it is read and
      // delivered as after the end of input, and only the channel's end or quiet ends the run.
      if (outcome == ReadOutcome::kEnd ||
          (outcome == ReadOutcome::kData && !WriteAll(channel, std::string_view(buffer, got)))) {
        input_open = false;
      } else if (outcome == ReadOutcome::kData) {
        watcher.FromClient(std::string_view(buffer, got));
      }
    }
  }
}

// The one relay loop, for both: the traced relay moves the same bytes at the same moments and
// ends alike, its watcher told of each read once it has been written on, and waiting in the
// watcher's poll, which writes the trace's file only where the relay would wait anyway.
template <typename Watcher>
int Relay(int channel, std::string_view pending, Watcher& watcher) {
  const int status = RelayUntilEnd(channel, pending, watcher);
  watcher.End();
  return status;
}

}  // namespace

int RelayStdio(int channel, std::string_view pending) {
  Unwatched unwatched;
  return Relay(channel, pending, unwatched);
}

int RelayStdioTraced(int channel, std::string_view pending, TraceWriter& trace) {
  return Relay(channel, pending, trace);
}

}  // namespace halvoren
