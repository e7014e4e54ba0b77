#include "channel/channel_check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/path.h"
#include "report/failure_report.h"

namespace halvoren {

std::string ExpectedChannelPath(std::string_view control_dir) {
  return JoinPath(control_dir, kChannelName);
}

bool ChannelPathsMatch(std::string_view recorded, std::string_view expected) {
  return !expected.empty() && recorded == expected;
}

bool FitsSocketAddress(std::string_view path, size_t limit) {
  return !path.empty() && path.size() + 1 <= limit && path.find('\0') == std::string_view::npos;
}

namespace {

// To the kernel zero means no limit: it clears the timeout, and a time left must be positive.
bool SetSendTimeout(int fd, int64_t micros) {
  const timeval limit{.tv_sec = static_cast<time_t>(micros / 1'000'000),
                      .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// A blocking connect bounded by the send timeout, the one bound Linux gives a Unix stream
// connect: when the listener's queue is full the kernel waits for room at most that long and
// then fails with EAGAIN. A non-blocking connect cannot be waited on instead: on a full queue it
// fails at once with EAGAIN, and no poll() tells when room comes. A signal ends the wait early
// with EINTR (even a stop and continue does, a timeout being set); the connect is then made
// again with what is left of the time. The timeout is cleared afterwards, so that every later
// write blocks for as long as it takes, as before.
bool ConnectWithin(int fd, const sockaddr_un& address, int64_t timeout) {
  const int64_t deadline = MonotonicMicros() + timeout;
  for (;;) {
    const int64_t remaining = deadline - MonotonicMicros();
    if (remaining <= 0 || !SetSendTimeout(fd, remaining)) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno != EINTR) return false;
  }
  return SetSendTimeout(fd, 0);
}

}  // namespace

bool CheckChannel(const std::string& channel_path, const ControlRecord& record) {
  if (!ChannelPathsMatch(record.channel, channel_path) ||
      !FitsSocketAddress(channel_path, kSocketPathLimit)) {
    ReportFailure(Failure::kChannelUnexpected);
    return false;
  }
  struct stat status {};
  if (::lstat(channel_path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    ReportFailure(Failure::kChannelMissing);
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    ReportFailure(Failure::kChannelOtherUser);
    return false;
  }
  return true;
}

ScopedFd OpenChannelSocket() {
  ScopedFd channel(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!channel.valid()) ReportFailure(Failure::kSocketFailed);
  return channel;
}

bool ConnectToPath(int channel, const std::string& channel_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, channel_path.c_str(), channel_path.size() + 1);
  if (!ConnectWithin(channel, address, StartUpPatience())) {
    ReportFailure(Failure::kConnectFailed);
    return false;
  }
  return true;
}

std::optional<Peer> PeerOf(int channel) {
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(channel, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      peer_size != sizeof peer) {
    return std::nullopt;
  }
  return Peer{.pid = peer.pid, .uid = peer.uid};
}

bool PeerIsOurUser(int channel) {
  const std::optional<Peer> peer = PeerOf(channel);
  if (!peer || peer->uid != ::geteuid()) {
    ReportFailure(Failure::kChannelOtherUser);
    return false;
  }
  return true;
}

ScopedFd ConnectChannel(const std::string& channel_path) {
  ScopedFd channel = OpenChannelSocket();
  if (!channel.valid() || !ConnectToPath(channel.get(), channel_path) ||
      !PeerIsOurUser(channel.get())) {
    return ScopedFd();
  }
  return channel;
}

}  // namespace halvoren
