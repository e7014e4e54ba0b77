// A tool list that changes while the stand-in runs: SIGUSR1 switches between the two counts the
// switches give, and each connection that holds a subscriptions/listen stream open hears of it.
#ifndef HALVOREN_STAND_IN_TOOL_CHANGE_H_
#define HALVOREN_STAND_IN_TOOL_CHANGE_H_

#include <optional>

#include "base/scoped_fd.h"
#include "mcp_server.h"

namespace halvoren::stand_in {

// Blocks SIGUSR1 in the calling thread and every thread it starts afterwards, and returns a
// descriptor that becomes readable when it arrives. Returns nothing on failure. Call it before
// starting any thread, or the signal could land in a thread that does not wait for it.
std::optional<ScopedFd> CatchToolChangeSignal();

// Takes the signal waiting on `signal_fd`, counts one change of the tool list and then wakes
// every connection's watch: the new list is in force for every connection before any of them
// can announce it.
void TakeToolChangeSignal(int signal_fd);

// The changes of the tool list so far.
unsigned ToolChanges();

// The tool count in force: `offer.tool_count` after an even number of changes, the count on
// signal after an odd one. Read for every request answered, never kept, so that no connection
// serves a list another one has already announced as gone.
int CurrentToolCount(const McpOffer& offer);

// One connection's wake-up: fd() becomes readable at each change after it was made.
class ToolChangeWatch {
 public:
  ToolChangeWatch();
  ~ToolChangeWatch();
  ToolChangeWatch(const ToolChangeWatch&) = delete;
  ToolChangeWatch& operator=(const ToolChangeWatch&) = delete;

  // -1 when no pipe could be had: the connection then never hears of a change.
  int fd() const { return read_end_.get(); }
  // Takes the wake-ups so far; returns whether there was any.
  bool Take();

 private:
  ScopedFd read_end_;
  ScopedFd write_end_;
};

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_TOOL_CHANGE_H_
