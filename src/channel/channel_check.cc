#include "channel/channel_check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/eintr.h"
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

ScopedFd ConnectChannel(const std::string& channel_path) {
  ScopedFd channel(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!channel.valid()) {
    ReportFailure(Failure::kSocketFailed);
    return channel;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, channel_path.c_str(), channel_path.size() + 1);
  const int connected = HandleEintr([&] {
    return ::connect(channel.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  if (connected != 0) {
    ReportFailure(Failure::kConnectFailed);
    return ScopedFd();
  }
  // The owner test above looked at the socket file before connecting; whoever is listening
  // now must still be our own user before it may see the access token.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(channel.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      peer_size != sizeof peer || peer.uid != ::geteuid()) {
    ReportFailure(Failure::kChannelOtherUser);
    return ScopedFd();
  }
  return channel;
}

}  // namespace halvoren
