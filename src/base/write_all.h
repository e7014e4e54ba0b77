#ifndef HALVOREN_BASE_WRITE_ALL_H_
#define HALVOREN_BASE_WRITE_ALL_H_

#include <string_view>

namespace halvoren {

// Writes every byte or fails; bytes written before a failure stay written. An empty buffer
// succeeds without a system call. A descriptor that the MCP client handed over non-blocking
// is waited on with poll() instead of failing, and its flags are never changed. Returns false
// on a write error, a write of 0 bytes, or a descriptor that can no longer take output.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace halvoren

#endif  // HALVOREN_BASE_WRITE_ALL_H_
