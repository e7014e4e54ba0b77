#include "line_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/eintr.h"

namespace halvoren::stand_in {
namespace {

constexpr size_t kInputChunk = 65536;

// Whether `fd` has input, an end or an error before `deadline`; the read that follows tells
// which.
bool WaitReadable(int fd, Deadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

}  // namespace

LineStatus ReadLineWithin(int fd, std::string& pending, std::string& line,
                          std::optional<Deadline> deadline, size_t max_bytes) {
  // Bytes already searched are not searched again, so a long line costs one pass.
  size_t searched = 0;
  for (;;) {
    const size_t feed = pending.find('\n', searched);
    if (feed != std::string::npos) {
      line.assign(pending, 0, feed);
      pending.erase(0, feed + 1);
      return LineStatus::kLine;
    }
    searched = pending.size();
    if (pending.size() > max_bytes) return LineStatus::kTooLong;
    if (deadline && !WaitReadable(fd, *deadline)) return LineStatus::kTimedOut;
    const size_t old_size = pending.size();
    pending.resize(old_size + kInputChunk);
    const ssize_t got =
        HandleEintr([&] { return ::read(fd, pending.data() + old_size, kInputChunk); });
    pending.resize(old_size + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) return LineStatus::kClosed;
    if (got < 0) return LineStatus::kFailed;
  }
}

}  // namespace halvoren::stand_in
