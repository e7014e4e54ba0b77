#include "base/redact_secret.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace halvoren {
namespace {

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A well-formed character has at most three continuation bytes: no end moves further than that.
constexpr int kMaxContinuationBytes = 3;

// `at`, or the start of the character it falls inside, never before `floor`.
size_t CharacterStart(std::string_view text, size_t at, size_t floor) {
  for (int i = 0; i < kMaxContinuationBytes && at > floor && IsContinuationByte(text[at]); ++i) {
    --at;
  }
  return at;
}

// `at`, or the end of the character it falls inside.
size_t CharacterEnd(std::string_view text, size_t at) {
  for (int i = 0; i < kMaxContinuationBytes && at < text.size() && IsContinuationByte(text[at]);
       ++i) {
    ++at;
  }
  return at;
}

}  // namespace

std::string RedactSecret(std::string_view text, std::string_view secret) {
  const size_t part = std::min(kSecretPartBytes, secret.size());
  if (part == 0 || text.size() < part) return std::string(text);
  // Every part of the shortest length, as views into the secret: a longer quoted part is a row
  // of them, each one byte after the last, so finding these finds every longer one too.
  std::unordered_set<std::string_view> parts;
  parts.reserve(secret.size() - part + 1);
  for (size_t at = 0; at + part <= secret.size(); ++at) parts.insert(secret.substr(at, part));

  std::string shown;
  shown.reserve(text.size());
  // The text before `copied` is in `shown`; [run_start, run_end) is the run being grown.
  size_t copied = 0;
  size_t run_start = 0;
  size_t run_end = 0;
  bool in_run = false;
  const auto end_run = [&] {
    const size_t start = CharacterStart(text, run_start, copied);
    shown.append(text.substr(copied, start - copied));
    shown += kRedactedSecret;
    copied = CharacterEnd(text, run_end);
  };
  for (size_t at = 0; at + part <= text.size(); ++at) {
    if (parts.count(text.substr(at, part)) == 0) continue;
    // Overlapping or touching the run, whole characters taken at both ends: the same run.
    if (in_run && CharacterStart(text, at, run_start) <= CharacterEnd(text, run_end)) {
      run_end = at + part;
      continue;
    }
    if (in_run) end_run();
    run_start = at;
    run_end = at + part;
    in_run = true;
  }
  if (in_run) end_run();
  shown.append(text.substr(copied));
  return shown;
}

}  // namespace halvoren
