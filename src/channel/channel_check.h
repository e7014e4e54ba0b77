#ifndef HALVOREN_CHANNEL_CHANNEL_CHECK_H_
#define HALVOREN_CHANNEL_CHANNEL_CHECK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/scoped_fd.h"
#include "channel/line_reader.h"
#include "control/control_files.h"
#include "control/control_record.h"

namespace halvoren {

// The control directory joined with "control.sock".
std::string ExpectedChannelPath(std::string_view control_dir);

// Byte-for-byte equality; an empty expected path never matches.
bool ChannelPathsMatch(std::string_view recorded, std::string_view expected);

// Non-empty, no NUL byte, and its length plus the NUL within `limit`.
bool FitsSocketAddress(std::string_view path, size_t limit);

// The recorded channel is the expected path, fits an address, is a socket (a link is not
// followed) and belongs to the effective user. Returns false after reporting the failure.
bool CheckChannel(const std::string& channel_path, const ControlRecord& record);

// The longest a connect may wait for room in the browser's queue of connections: a browser that
// no longer accepts (hung, or closing) must not hold the shim, or its check, for good. As long as
// a line may take (StartUpPatience).
inline constexpr int64_t kConnectTimeout = kLineTimeout;  // microseconds

// A blocking, close-on-exec Unix stream socket connected to the channel within
// kConnectTimeout, whose peer runs as the effective user. Returns an empty holder after
// reporting the failure. It is the three steps below, one after the other.
ScopedFd ConnectChannel(const std::string& channel_path);

// A blocking, close-on-exec Unix stream socket; an empty holder after reporting the failure.
ScopedFd OpenChannelSocket();

// Connects `channel` to the socket at `channel_path` within kConnectTimeout. Returns false after
// reporting the failure.
bool ConnectToPath(int channel, const std::string& channel_path);

// The process on the other end of a connected Unix socket, as the kernel saw it at connect.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::optional<Peer> PeerOf(int channel);

// Whether the process listening on the other end runs as the effective user. The owner test of
// CheckChannel looked at the socket file before connecting; whoever is listening now must still
// be our own user before it may see the access token. Returns false after reporting the failure.
bool PeerIsOurUser(int channel);

}  // namespace halvoren

#endif  // HALVOREN_CHANNEL_CHANNEL_CHECK_H_
