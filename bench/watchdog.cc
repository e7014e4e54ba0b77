#include "watchdog.h"

#include <signal.h>
#include <unistd.h>

namespace halvoren::bench {
namespace {

constexpr int kMaxHelpers = 4;
// Written before the handler is installed or between steps, read by the handler.
volatile sig_atomic_t helper_pids[kMaxHelpers] = {};

void OnAlarm(int) {
  constexpr char kMessage[] = "halvoren_bench: a step took too long; giving up\n";
  [[maybe_unused]] const ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
  for (const pid_t pid : helper_pids) {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  ::_exit(3);
}

}  // namespace

void ArmWatchdog() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    return ::sigaction(SIGALRM, &action, nullptr) == 0;
  }();
  if (installed) ::alarm(kStepLimitSeconds);
}

void DisarmWatchdog() { ::alarm(0); }

void StopWithWatchdog(pid_t pid) {
  for (volatile sig_atomic_t& slot : helper_pids) {
    if (slot <= 0) {
      slot = pid;
      return;
    }
  }
}

}  // namespace halvoren::bench
