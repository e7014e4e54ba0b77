#ifndef HALVOREN_BASE_READ_SOME_H_
#define HALVOREN_BASE_READ_SOME_H_

#include <cstddef>

namespace halvoren {

enum class ReadOutcome { kData, kEnd, kNotYet };

// One read of up to `size` bytes, repeated after EINTR. kData with `got` set; kEnd at end of
// stream or on an error; kNotYet when a non-blocking descriptor (a client may hand one over) has
// nothing after all once poll() said readable, which is not the end of the stream.
ReadOutcome ReadSome(int fd, char* buffer, size_t size, size_t& got);

}  // namespace halvoren

#endif  // HALVOREN_BASE_READ_SOME_H_
