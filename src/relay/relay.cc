#include "relay/relay.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/eintr.h"
#include "base/write_all.h"

namespace halvoren {
namespace {

constexpr short kReadable = POLLIN | POLLERR | POLLHUP;

enum class ReadOutcome { kData, kEnd, kNotYet };

// One read of up to the whole buffer. A non-blocking stdin handed over by the client may have
// nothing after all once poll() said readable; that is not the end of the input.
ReadOutcome ReadOnce(int fd, char* buffer, size_t& got) {
  const ssize_t result = HandleEintr([&] { return ::read(fd, buffer, kRelayBufferBytes); });
  if (result > 0) {
    got = static_cast<size_t>(result);
    return ReadOutcome::kData;
  }
  if (result == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kNotYet;
  return ReadOutcome::kEnd;
}

// The transfer buffer, mapped rather than taken from the heap: anonymous pages arrive
// zero-filled and are backed only once a read writes into them, so a session of small messages
// touches one page of it instead of sixteen, each a page fault that start-up pays for.
class TransferBuffer {
 public:
  TransferBuffer()
      : bytes_(static_cast<char*>(::mmap(nullptr, kRelayBufferBytes, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    // What operator new did when memory ran out: nothing sensible is left to do.
    if (bytes_ == MAP_FAILED) std::abort();
  }
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;
  ~TransferBuffer() { ::munmap(bytes_, kRelayBufferBytes); }

  char* get() const { return bytes_; }

 private:
  char* bytes_;
};

}  // namespace

int RelayStdio(int channel, std::string_view pending) {
  if (!WriteAll(1, pending)) return 1;
  const TransferBuffer buffer;
  bool input_open = true;
  for (;;) {
    pollfd entries[2] = {
        {.fd = channel, .events = POLLIN, .revents = 0},
        {.fd = input_open ? 0 : -1, .events = POLLIN, .revents = 0},
    };
    const int timeout = input_open ? -1 : kQuietAfterInputMs;
    const int ready = HandleEintr([&] { return ::poll(entries, 2, timeout); });
    if (ready < 0) return 1;
    if (ready == 0) return 0;

    // Bits outside the readable mask alone (POLLNVAL) would be reported again at once and spin
    // the loop for ever; such a side has ended.
    if (entries[0].revents != 0) {
      if ((entries[0].revents & kReadable) == 0) return 0;
      size_t got = 0;
      // Only stdin can be non-blocking; the channel ending or failing ends the relay alike.
      if (ReadOnce(channel, buffer.get(), got) != ReadOutcome::kData) return 0;
      if (!WriteAll(1, std::string_view(buffer.get(), got))) return 1;
    }
    if (input_open && entries[1].revents != 0) {
      size_t got = 0;
      const ReadOutcome outcome = (entries[1].revents & kReadable) != 0
                                      ? ReadOnce(0, buffer.get(), got)
                                      : ReadOutcome::kEnd;
      if (outcome == ReadOutcome::kEnd) {
        input_open = false;
      } else if (outcome == ReadOutcome::kData &&
                 !WriteAll(channel, std::string_view(buffer.get(), got))) {
        return 0;
      }
    }
  }
}

}  // namespace halvoren
