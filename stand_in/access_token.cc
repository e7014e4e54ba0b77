#include "access_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/eintr.h"
#include "base/scoped_fd.h"

namespace halvoren::stand_in {
namespace {

// Reads all of `size` bytes from `fd`; false on an error or an early end.
bool ReadExactly(int fd, uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = HandleEintr([&] { return ::read(fd, bytes, size); });
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// getrandom() first; /dev/urandom serves kernels that lack it.
bool FillRandom(uint8_t* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = HandleEintr([&] { return ::getrandom(bytes + filled, size - filled, 0); });
    if (got < 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled == size) return true;
  const ScopedFd urandom(HandleEintr([] { return ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); }));
  return urandom.valid() && ReadExactly(urandom.get(), bytes, size);
}

}  // namespace

std::optional<std::string> NewAccessToken() {
  std::array<uint8_t, kTokenRandomBytes> random{};
  if (!FillRandom(random.data(), random.size())) return std::nullopt;
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(random.size() * 2);
  for (const uint8_t byte : random) {
    token += kHexDigits[byte >> 4];
    token += kHexDigits[byte & 0xF];
  }
  return token;
}

bool TokensMatch(std::string_view presented, std::string_view expected) {
  // Every byte of `expected` is visited whatever `presented` holds, and a length mismatch is
  // folded into the same accumulator instead of returning early.
  size_t difference = presented.size() ^ expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char theirs = i < presented.size() ? presented[i] : 0;
    difference |= static_cast<unsigned char>(theirs ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

}  // namespace halvoren::stand_in
