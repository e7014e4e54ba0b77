#include "workloads.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "base/eintr.h"
#include "byte_pattern.h"
#include "fd_io.h"
#include "wire.h"

namespace halvoren::bench {
namespace {

constexpr size_t kReadBytes = 256 * 1024;
// Long enough for any healthy step on a loaded machine; the driver's watchdog is the backstop.
constexpr int kPollTimeoutMs = 30'000;

std::string CountedCommand(std::string_view word, uint64_t count) {
  return std::string(word) + " " + std::to_string(count) + "\n";
}

// Reads and checks echoed bytes. Returns false on a failure or a mismatch.
bool TakeEchoed(Link& link, char* buffer, uint64_t& received, uint64_t bytes) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, bytes - received));
  const ssize_t got = link.input().ReadRaw(buffer, want);
  if (got == -1 && errno == EAGAIN) return true;
  if (got <= 0 || !MatchesPattern(received, buffer, static_cast<size_t>(got))) return false;
  received += static_cast<uint64_t>(got);
  return true;
}

// Writes the next piece of payload that the window allows. Returns false on a failure.
bool GiveEchoed(Link& link, uint64_t& sent, uint64_t received, uint64_t bytes, size_t window) {
  const uint64_t allowed = std::min<uint64_t>(bytes - sent, window - (sent - received));
  const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, allowed));
  const ssize_t written = HandleEintr([&] { return ::write(link.out(), PatternAt(sent), piece); });
  if (written == -1 && errno == EAGAIN) return true;
  if (written <= 0) return false;
  sent += static_cast<uint64_t>(written);
  return true;
}

bool PumpEcho(Link& link, uint64_t bytes, size_t window) {
  const std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  uint64_t sent = 0;
  uint64_t received = 0;
  while (received < bytes) {
    const bool may_send = sent < bytes && sent - received < window;
    pollfd entries[2] = {
        {.fd = link.in(), .events = POLLIN, .revents = 0},
        {.fd = may_send ? link.out() : -1, .events = POLLOUT, .revents = 0},
    };
    if (HandleEintr([&] { return ::poll(entries, 2, kPollTimeoutMs); }) <= 0) return false;
    if (entries[0].revents != 0 && !TakeEchoed(link, buffer.get(), received, bytes)) {
      return false;
    }
    if (entries[1].revents != 0 && !GiveEchoed(link, sent, received, bytes, window)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool WaitReady(Link& link) {
  std::string line;
  return WriteFully(link.out(), "ready\n") && link.input().ReadLine(line) && line == "ready";
}

bool SendPayload(Link& link, uint64_t bytes) {
  if (!WriteFully(link.out(), CountedCommand("sink", bytes))) return false;
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, bytes - sent));
    if (!WriteFully(link.out(), std::string_view(PatternAt(sent), piece))) return false;
    sent += piece;
  }
  std::string verdict;
  return link.input().ReadLine(verdict) && verdict == "ok";
}

bool ReceivePayload(Link& link, uint64_t bytes) {
  if (!WriteFully(link.out(), CountedCommand("source", bytes))) return false;
  const std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  for (uint64_t received = 0; received < bytes;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, bytes - received));
    const ssize_t got = link.input().ReadRaw(buffer.get(), want);
    if (got <= 0 || !MatchesPattern(received, buffer.get(), static_cast<size_t>(got))) {
      return false;
    }
    received += static_cast<uint64_t>(got);
  }
  return true;
}

bool EchoPayload(Link& link, uint64_t bytes, size_t window) {
  if (!WriteFully(link.out(), CountedCommand("echo", bytes))) return false;
  const bool shared = link.in() == link.out();
  if (!SetNonBlocking(link.in(), true) || (!shared && !SetNonBlocking(link.out(), true))) {
    return false;
  }
  const bool pumped = PumpEcho(link, bytes, window);
  const bool restored =
      SetNonBlocking(link.in(), false) && (shared || SetNonBlocking(link.out(), false));
  return pumped && restored;
}

bool RoundTrips(Link& link, int count, uint64_t& next_id, std::vector<int64_t>& nanos) {
  std::string answer;
  for (int i = 0; i < count; ++i, ++next_id) {
    const std::string request = RequestLine(next_id);
    const int64_t start = NowNanos();
    if (!WriteFully(link.out(), request) || !link.input().ReadLine(answer)) return false;
    nanos.push_back(NowNanos() - start);
    const std::string id = std::to_string(next_id);
    if (answer + "\n" != AnswerLine(id)) return false;
  }
  return true;
}

}  // namespace halvoren::bench
