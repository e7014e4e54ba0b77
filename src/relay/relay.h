#ifndef HALVOREN_RELAY_RELAY_H_
#define HALVOREN_RELAY_RELAY_H_

#include <cstddef>
#include <string_view>

namespace halvoren {

inline constexpr size_t kRelayBufferBytes = 65536;
// How long the channel may stay quiet after the client's input ended, or after a write to the
// channel failed.
inline constexpr int kQuietAfterInputMs = 200;

// Copies bytes unchanged between standard input/output and the channel, after writing the
// bytes already read past the hello reply. Once the client's input ends or a write to the
// channel fails, it copies what the browser still sends until the channel ends or stays quiet
// for kQuietAfterInputMs. Returns 0 when the browser side ends, 1 when standard output cannot
// be written or poll fails. Writes nothing else, ever.
int RelayStdio(int channel, std::string_view pending);

class TraceWriter;
// RelayStdio with the same bytes, moments, ends and statuses, each read also given to the trace,
// which is ended when the relay ends.
int RelayStdioTraced(int channel, std::string_view pending, TraceWriter& trace);

}  // namespace halvoren

#endif  // HALVOREN_RELAY_RELAY_H_
