// What a running browser publishes in its control directory, and its removal at the end.
#ifndef HALVOREN_STAND_IN_CONTROL_PUBLISH_H_
#define HALVOREN_STAND_IN_CONTROL_PUBLISH_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/scoped_fd.h"

namespace halvoren::stand_in {

struct ControlPaths {
  std::string dir;
  std::string record;
  std::string record_draft;
  std::string token;
  std::string channel;
};

// The entries inside `dir`, joined exactly as the shim joins them.
ControlPaths ControlPathsFor(std::string_view dir);

// Creates the directory (and missing parents) with mode 0700 when needed and clears what an
// earlier browser left there. Returns false with `error` set when a live process still owns
// the directory (its control.json names a running pid; one that has ended and only waits to be
// reaped does not count) or something cannot be made ready.
bool PrepareControlDir(const ControlPaths& paths, std::string& error);

// control.token with mode 0600: the token and a line feed. Returns false with `error` set.
bool WriteTokenFile(const ControlPaths& paths, std::string_view token, std::string& error);

// A listening socket bound at the channel path. Returns nothing with `error` set.
std::optional<ScopedFd> ListenOnChannel(const ControlPaths& paths, std::string& error);

// control.json naming the channel, this process and protocol 1, put in place by a rename so
// that a reader sees the whole record or none. Returns false with `error` set.
bool WriteControlRecord(const ControlPaths& paths, std::string& error);

// Removes the three entries; one already gone is no failure.
void RemoveControlEntries(const ControlPaths& paths);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_CONTROL_PUBLISH_H_
