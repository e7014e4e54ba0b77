#include "shutdown_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>

#include <csignal>

namespace halvoren::stand_in {

std::optional<ScopedFd> CatchShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return std::nullopt;
  ScopedFd fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return fd;
}

}  // namespace halvoren::stand_in
