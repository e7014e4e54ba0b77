#ifndef HALVOREN_BENCH_FD_IO_H_
#define HALVOREN_BENCH_FD_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvoren::bench {

// Writes every byte, however many calls that takes. Returns false on an error or a write of 0.
bool WriteFully(int fd, std::string_view bytes);

// One read of at most `size` bytes. Returns the count, 0 at end of stream, -1 on an error.
ssize_t ReadSome(int fd, char* buffer, size_t size);

// Switches O_NONBLOCK on or off. Returns false when fcntl fails.
bool SetNonBlocking(int fd, bool non_blocking);

// Nanoseconds of the monotonic clock.
int64_t NowNanos();

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_FD_IO_H_
