#include "tool_change.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

#include "base/eintr.h"

namespace halvoren::stand_in {
namespace {

std::atomic<unsigned> changes{0};

// The write ends of the watches of the connections alive: the main thread writes to each at a
// change while connection threads come and go.
std::mutex watches_mutex;
std::vector<int> watch_write_ends;

}  // namespace

std::optional<ScopedFd> CatchToolChangeSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return std::nullopt;
  ScopedFd fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return fd;
}

void TakeToolChangeSignal(int signal_fd) {
  signalfd_siginfo info;
  if (HandleEintr([&] { return ::read(signal_fd, &info, sizeof info); }) != sizeof info) return;
  changes.fetch_add(1);
  const std::lock_guard<std::mutex> lock(watches_mutex);
  for (const int end : watch_write_ends) {
    // A full pipe is readable already: the wake-up is not lost.
    const char byte = 1;
    HandleEintr([&] { return ::write(end, &byte, 1); });
  }
}

unsigned ToolChanges() { return changes.load(); }

int CurrentToolCount(const McpOffer& offer) {
  if (!offer.tool_count_on_signal || ToolChanges() % 2 == 0) return offer.tool_count;
  return *offer.tool_count_on_signal;
}

ToolChangeWatch::ToolChangeWatch() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_ = ScopedFd(ends[0]);
  write_end_ = ScopedFd(ends[1]);
  const std::lock_guard<std::mutex> lock(watches_mutex);
  watch_write_ends.push_back(write_end_.get());
}

ToolChangeWatch::~ToolChangeWatch() {
  if (!write_end_.valid()) return;
  const std::lock_guard<std::mutex> lock(watches_mutex);
  std::erase(watch_write_ends, write_end_.get());
}

bool ToolChangeWatch::Take() {
  char bytes[64];
  bool woken = false;
  while (HandleEintr([&] { return ::read(read_end_.get(), bytes, sizeof bytes); }) > 0) {
    woken = true;
  }
  return woken;
}

}  // namespace halvoren::stand_in
