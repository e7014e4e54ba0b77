#ifndef HALVOREN_BENCH_BROWSER_LISTENER_H_
#define HALVOREN_BENCH_BROWSER_LISTENER_H_

#include <string>

#include "base/scoped_fd.h"

namespace halvoren::bench {

// Listens on `dir`/control.sock and writes control.json (naming this process) and
// control.token there, the way the browser publishes its control directory. Returns an invalid
// descriptor when any step fails.
ScopedFd PublishControlDir(const std::string& dir);

// Removes what PublishControlDir created.
void UnpublishControlDir(const std::string& dir);

// Starts `workers` detached threads that each accept and serve one connection at a time, so
// that no thread or process has to be created while a relay waits for its answer.
void StartWorkers(int listener, int workers);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_BROWSER_LISTENER_H_
