#ifndef HALVOREN_BASE_FILE_READ_H_
#define HALVOREN_BASE_FILE_READ_H_

#include <cstddef>
#include <optional>
#include <string>

#include "base/secret_buffer.h"

namespace halvoren {

// The whole content of a regular file of at most `cap` bytes (symbolic links followed).
// Returns nothing when the path has a ".." component (nothing is opened then), when the file
// cannot be opened or read, is not a regular file, or holds more than `cap` bytes. A FIFO or
// device is refused without waiting for a writer.
std::optional<std::string> ReadFileBounded(const std::string& path, size_t cap);

// The same for a secret: the content goes straight into `out` (emptied first, of a capacity above
// `cap`), with no copy anywhere else. Returns false under the same conditions; `out` then holds
// whatever was read, for its owner to wipe.
bool ReadFileBoundedInto(const std::string& path, size_t cap, SecretBuffer& out);

}  // namespace halvoren

#endif  // HALVOREN_BASE_FILE_READ_H_
