#include "channel/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/eintr.h"
#include "json/json.h"

namespace halvoren {
namespace {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kForever : sum;
}

int64_t start_up_patience = kLineTimeout;

}  // namespace

void SetStartUpPatience(int64_t micros) { start_up_patience = micros; }

int64_t StartUpPatience() { return start_up_patience; }

bool ReadLine(int fd, std::string& pending, std::string& line) {
  const int64_t deadline = SaturatingAdd(MonotonicMicros(), start_up_patience);
  char chunk[kReadChunk];
  // Bytes already searched hold no line feed, so each read's bytes are searched once and a line
  // near the cap costs one pass, not one pass per read.
  size_t searched = 0;
  for (;;) {
    const size_t line_feed = pending.find('\n', searched);
    if (line_feed != std::string::npos) {
      line.assign(pending, 0, line_feed);
      pending.erase(0, line_feed + 1);
      return true;
    }
    searched = pending.size();
    if (pending.size() > kMaxPendingBytes) return false;
    int64_t remaining = 0;
    if (__builtin_sub_overflow(deadline, MonotonicMicros(), &remaining)) return false;
    const int64_t timeout_ms = remaining / 1000;
    if (timeout_ms <= 0) return false;
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = HandleEintr([&] { return ::poll(&entry, 1, static_cast<int>(timeout_ms)); });
    if (ready <= 0) return false;
    const ssize_t got = HandleEintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (got <= 0) return false;
    pending.append(chunk, static_cast<size_t>(got));
  }
}

bool WaitForReply(int fd, std::string& pending, std::string_view id, std::string& reply,
                  JsonValue* parsed_reply) {
  for (int lines_left = kMaxReplyLines; lines_left > 0; --lines_left) {
    if (!ReadLine(fd, pending, reply)) return false;
    std::optional<JsonValue> value = ParseJson(reply);
    const JsonObject* object = value ? AsObject(*value) : nullptr;
    const std::string* reply_id = object ? StringMemberOf(*object, "id") : nullptr;
    if (reply_id != nullptr && *reply_id == id) {
      if (parsed_reply != nullptr) *parsed_reply = std::move(*value);
      return true;
    }
  }
  return false;
}

}  // namespace halvoren
