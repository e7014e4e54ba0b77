#include "session/session.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/eintr.h"
#include "base/read_some.h"
#include "base/write_all.h"
#include "relay/relay.h"
#include "report/failure_report.h"
#include "session/session_machine.h"
#include "trace/trace_writer.h"

namespace halvoren {
namespace {

constexpr short kReadable = POLLIN | POLLERR | POLLHUP;

// Zero-filled by the loader and backed by memory only where a read writes into it.
char transfer_buffer[kRelayBufferBytes];

StartUpOutcome Failed() {
  StartUpOutcome outcome;
  if (const std::optional<ReportedFailure> failure = LastReport()) {
    outcome.failure_code = failure->code;
    outcome.failure_message = failure->message;
  }
  outcome.exit_status = ReportedExitStatus();
  return outcome;
}

StartUpOutcome Admitted(Connection& connection, TraceWriter* trace) {
  StartUpOutcome outcome;
  outcome.admitted = true;
  outcome.pending = std::move(connection.pending);
  // The trace spells what peers say as well; it hides every token of the run.
  if (trace != nullptr) trace->HideSecret(connection.token_shadow);
  outcome.clear_browser_words = [shadow = std::move(connection.token_shadow)](
                                    std::string_view words) { return shadow.Redact(words); };
  return outcome;
}

// Poll's time-out for a wake at `wake_at_us`, rounded up so that the machine is never woken
// before its time (which would ask for the same wake again at once).
int TimeoutMs(const std::optional<int64_t>& wake_at_us) {
  if (!wake_at_us) return -1;
  const int64_t left = *wake_at_us - MonotonicMicros();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999) / 1000, 1 << 30));
}

// Ends the trace however the session ends.
struct TraceEnder {
  TraceWriter* trace;
  ~TraceEnder() {
    if (trace != nullptr) trace->End();
  }
};

// What a new channel's browser sent past the hello goes to the trace as what it sent next.
void TraceChannelOpened(TraceWriter* trace, const StartUpOutcome& outcome) {
  if (trace == nullptr || !outcome.admitted) return;
  trace->ChannelOpened();
  trace->FromBrowser(outcome.pending);
}

// The trace learns of the browser's going and coming back from the machine's own lines, before
// the answers given at the loss are written.
void TraceLostAndBack(TraceWriter* trace, const std::vector<std::string>& stderr_lines) {
  if (trace == nullptr) return;
  for (const std::string& line : stderr_lines) {
    if (line == kLostLine) trace->BrowserLost();
    if (line == kBackLine) trace->BrowserBack();
  }
}

}  // namespace

int KeepSession(std::optional<Connection> first, const Connect& connect, int64_t started_us,
                TraceWriter* trace) {
  const TraceEnder trace_ender{trace};
  ScopedFd channel;
  StartUpOutcome outcome = first ? Admitted(*first, trace) : Failed();
  if (first) channel = std::move(first->channel);
  TraceChannelOpened(trace, outcome);
  // The first start-up's own wait counts against the late wait.
  SessionMachine machine(started_us, std::move(outcome));
  // A hang-up of standard input stays reported by poll: it is told to the machine once.
  bool hang_up_told = false;
  // With both sides ready they take turns, so that a browser that never pauses (a long answer,
  // a stream of notices) cannot keep the client's next line, a cancellation say, unread.
  bool browser_went_last = false;
  for (;;) {
    SessionActions actions = machine.TakeActions();
    TraceLostAndBack(trace, actions.stderr_lines);
    if (!WriteAll(1, actions.to_client) || !WriteAll(1, actions.pass_to_client)) return 1;
    if (trace != nullptr) {
      trace->ToClient(actions.to_client);
      trace->ToClient(actions.pass_to_client);
    }
    bool write_failed = false;
    if (channel.valid() && (!actions.to_browser.empty() || !actions.pass_to_browser.empty())) {
      write_failed = !WriteAll(channel.get(), actions.to_browser) ||
                     !WriteAll(channel.get(), actions.pass_to_browser);
    }
    if (actions.write_recorded_report) WriteRecordedReport();
    for (const std::string& line : actions.stderr_lines) SayOnStderr(line);
    if (actions.close_channel) channel.Reset();
    if (actions.exit_status) return *actions.exit_status;
    if (write_failed) {
      machine.OnBrowserWriteFailed(MonotonicMicros());
      continue;
    }
    if (actions.start_attempt) {
      ForgetReport();
      std::optional<Connection> connection = connect();
      StartUpOutcome attempt = connection ? Admitted(*connection, trace) : Failed();
      if (connection) channel = std::move(connection->channel);
      TraceChannelOpened(trace, attempt);
      machine.OnAttempt(MonotonicMicros(), std::move(attempt));
      continue;
    }
    if (machine.ended()) continue;

    const bool watch_hang_up = !actions.read_client && !hang_up_told;
    pollfd entries[2] = {
        {.fd = actions.read_browser && channel.valid() ? channel.get() : -1,
         .events = POLLIN,
         .revents = 0},
        {.fd = actions.read_client || watch_hang_up ? 0 : -1,
         .events = static_cast<short>(actions.read_client ? POLLIN : POLLRDHUP),
         .revents = 0},
    };
    const int timeout = TimeoutMs(actions.wake_at_us);
    // The trace writes its lines in its poll, where the loop waits anyway.
    const int ready = trace != nullptr ? trace->Poll(entries, 2, timeout)
                                       : HandleEintr([&] { return ::poll(entries, 2, timeout); });
    if (ready < 0) return 1;
    if (ready == 0) {
      machine.OnTime(MonotonicMicros());
      continue;
    }
    const bool client_ready = entries[1].revents != 0;
    if (entries[0].revents != 0 && !(client_ready && browser_went_last)) {
      browser_went_last = true;
      size_t got = 0;
      // Bits outside the readable mask alone (POLLNVAL) would be reported again at once.
      const ReadOutcome read =
          (entries[0].revents & kReadable) != 0
              ? ReadSome(channel.get(), transfer_buffer, sizeof transfer_buffer, got)
              : ReadOutcome::kEnd;
      if (read == ReadOutcome::kData) {
        if (trace != nullptr) trace->FromBrowser(std::string_view(transfer_buffer, got));
        machine.OnBrowserBytes(MonotonicMicros(), std::string_view(transfer_buffer, got));
      } else if (read == ReadOutcome::kEnd) {
        machine.OnBrowserEnd(MonotonicMicros());
      }
      // One event at a time: its actions are carried out before the next is fed.
      continue;
    }
    if (client_ready) {
      browser_went_last = false;
      if (!actions.read_client) {
        hang_up_told = true;
        machine.OnClientHangUp(MonotonicMicros());
        continue;
      }
      size_t got = 0;
      const ReadOutcome read = (entries[1].revents & kReadable) != 0
                                   ? ReadSome(0, transfer_buffer, sizeof transfer_buffer, got)
                                   : ReadOutcome::kEnd;
      if (read == ReadOutcome::kData) {
        if (trace != nullptr) trace->FromClient(std::string_view(transfer_buffer, got));
        machine.OnClientBytes(MonotonicMicros(), std::string_view(transfer_buffer, got));
      } else if (read == ReadOutcome::kEnd) {
        machine.OnClientEnd(MonotonicMicros());
      }
    }
  }
}

}  // namespace halvoren
