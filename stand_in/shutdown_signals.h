// SIGTERM and SIGINT, turned into something the accept loop can wait on.
#ifndef HALVOREN_STAND_IN_SHUTDOWN_SIGNALS_H_
#define HALVOREN_STAND_IN_SHUTDOWN_SIGNALS_H_

#include <optional>

#include "base/scoped_fd.h"

namespace halvoren::stand_in {

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards, and
// returns a descriptor that becomes readable when one arrives. Returns nothing on failure.
// Call it before starting any thread, or a signal could land in a thread that ignores it.
std::optional<ScopedFd> CatchShutdownSignals();

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_SHUTDOWN_SIGNALS_H_
