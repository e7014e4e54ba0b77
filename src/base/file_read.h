#ifndef HALVOREN_BASE_FILE_READ_H_
#define HALVOREN_BASE_FILE_READ_H_

#include <cstddef>
#include <optional>
#include <string>

namespace halvoren {

// The whole content of a regular file of at most `cap` bytes (symbolic links followed).
// Returns nothing when the path has a ".." component (nothing is opened then), when the file
// cannot be opened or read, is not a regular file, or holds more than `cap` bytes. A FIFO or
// device is refused without waiting for a writer.
std::optional<std::string> ReadFileBounded(const std::string& path, size_t cap);

}  // namespace halvoren

#endif  // HALVOREN_BASE_FILE_READ_H_
