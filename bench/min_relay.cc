// A relay of the shim's design and nothing else: one 64 KiB buffer, blocking descriptors, poll,
// one read per side per pass, the channel first. No control files, no hello, and no C++ runtime,
// so that it shows what any relay process of this design costs on the machine at hand.
// Usage: halvoren_bench_min_relay SOCKET_PATH
// Without the argument it exits at once with status 2, which times a bare process start.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "base/eintr.h"
#include "fd_io.h"

namespace halvoren::bench {
namespace {

constexpr size_t kBufferBytes = 65536;
constexpr int kQuietAfterInputMs = 200;

// Zero pages until a read writes into them, like the shim's buffer.
char buffer[kBufferBytes];

int Connect(const char* path) {
  sockaddr_un address{};
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  const int channel = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (channel < 0) return -1;
  const int connected = HandleEintr([&] {
    return ::connect(channel, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  return connected == 0 ? channel : -1;
}

int Relay(int channel) {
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
    if (entries[0].revents != 0) {
      const ssize_t got = ReadSome(channel, buffer, kBufferBytes);
      if (got <= 0) return 0;
      if (!WriteFully(1, std::string_view(buffer, static_cast<size_t>(got)))) return 1;
    }
    if (input_open && entries[1].revents != 0) {
      const ssize_t got = ReadSome(0, buffer, kBufferBytes);
      if (got <= 0) {
        input_open = false;
      } else if (!WriteFully(channel, std::string_view(buffer, static_cast<size_t>(got)))) {
        return 0;
      }
    }
  }
}

}  // namespace
}  // namespace halvoren::bench

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  const int channel = halvoren::bench::Connect(argv[1]);
  if (channel < 0) return 2;
  return halvoren::bench::Relay(channel);
}
