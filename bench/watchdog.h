#ifndef HALVOREN_BENCH_WATCHDOG_H_
#define HALVOREN_BENCH_WATCHDOG_H_

#include <sys/types.h>

namespace halvoren::bench {

// No step of a healthy run comes near this; a stuck relay or browser ends the run instead.
inline constexpr unsigned kStepLimitSeconds = 120;

// Ends the driver with status 3, and the helper processes it registered with it, when the
// current step has not finished within kStepLimitSeconds. Each call starts the time anew.
void ArmWatchdog();

// Stops the watchdog until the next ArmWatchdog.
void DisarmWatchdog();

// Has the watchdog terminate `pid` too when it fires. At most a few processes.
void StopWithWatchdog(pid_t pid);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_WATCHDOG_H_
