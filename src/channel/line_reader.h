#ifndef HALVOREN_CHANNEL_LINE_READER_H_
#define HALVOREN_CHANNEL_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace halvoren {

// Deadline of one ReadLine call, from its start.
inline constexpr int64_t kLineTimeout = 15'000'000;  // microseconds
inline constexpr size_t kReadChunk = 16384;
// Pending bytes without a line feed beyond which the reader gives up.
inline constexpr size_t kMaxPendingBytes = 1048576;
// Lines one WaitForReply reads at most.
inline constexpr int kMaxReplyLines = 64;

// How long one ReadLine, and a connect to the channel, wait at most: kLineTimeout unless set.
// A kept session's later start-ups wait less, since its client is not read meanwhile: a browser
// whose listener still takes connections but which never answers must not hold the client.
void SetStartUpPatience(int64_t micros);
int64_t StartUpPatience();

// Takes the next line (without its line feed) from `pending`, reading the channel as needed.
// Returns false on end of stream, a read or poll error, the deadline or the size cap; `line`
// is then untouched and `pending` keeps every byte read.
bool ReadLine(int fd, std::string& pending, std::string& line);

// Reads lines until one is a JSON object whose "id" is the string `id`, dropping the others.
// Returns false when ReadLine fails or kMaxReplyLines lines go by without a match. Each line is
// parsed once: when `parsed_reply` is given it receives the matching line parsed, so that its
// caller need not parse it again.
bool WaitForReply(int fd, std::string& pending, std::string_view id, std::string& reply,
                  JsonValue* parsed_reply = nullptr);

}  // namespace halvoren

#endif  // HALVOREN_CHANNEL_LINE_READER_H_
