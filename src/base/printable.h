// Text from elsewhere made fit for a terminal line.
#ifndef HALVOREN_BASE_PRINTABLE_H_
#define HALVOREN_BASE_PRINTABLE_H_

#include <string>
#include <string_view>

namespace halvoren {

// `text` with each control character written as \n, \t or \xNN for each of its bytes: the C0
// controls and DEL, the C1 controls (U+0080 to U+009F) and the bidirectional overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069); so is each byte that begins no well-formed UTF-8
// character. A path, a process name or the browser's words can hold any byte, and must neither
// break the line, nor reach the terminal as an escape sequence, nor turn the line around. Past
// 4096 bytes only the length is told.
std::string Printable(std::string_view text);

}  // namespace halvoren

#endif  // HALVOREN_BASE_PRINTABLE_H_
