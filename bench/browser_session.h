#ifndef HALVOREN_BENCH_BROWSER_SESSION_H_
#define HALVOREN_BENCH_BROWSER_SESSION_H_

namespace halvoren::bench {

// Serves one accepted connection: answers the shim's hello when the first line is one, then
// runs the commands of wire.h until the client closes, asks to close, or a transfer fails.
void ServeConnection(int fd);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_BROWSER_SESSION_H_
