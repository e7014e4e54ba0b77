// Newline-framed input from a peer's descriptor, with the bytes read past a line kept for the
// next call: how the stand-in reads a client's hello, and the benchmark's programs their lines.
// The shim's own reader, with its fixed deadline and cap, is channel/line_reader.h.
#ifndef HALVOREN_STAND_IN_LINE_INPUT_H_
#define HALVOREN_STAND_IN_LINE_INPUT_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace halvoren::stand_in {

using Deadline = std::chrono::steady_clock::time_point;

enum class LineStatus { kLine, kClosed, kTimedOut, kTooLong, kFailed };

// Takes the next line (without its line feed) from `pending`, reading `fd` as needed until a
// line feed arrives, the peer closes, `deadline` (when given) passes or more than `max_bytes`
// wait without a line feed. On anything but kLine, `line` is untouched and `pending` keeps
// every byte read.
LineStatus ReadLineWithin(int fd, std::string& pending, std::string& line,
                          std::optional<Deadline> deadline, size_t max_bytes);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_LINE_INPUT_H_
