#include "base/redact_secret.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// The runs of `text` that lie in parts of `secret` of the shortest length hidden, overlapping
// and touching parts joined, in the order of the text.
void FindRuns(std::string_view text, std::string_view secret, std::vector<SecretRun>& runs) {
  const size_t part = std::min(kSecretPartBytes, secret.size());
  if (part == 0 || text.size() < part) return;
  // Every part of the shortest length, as views into the secret: a longer quoted part is a row
  // of them, each one byte after the last, so finding these finds every longer one too.
  std::unordered_set<std::string_view> parts;
  parts.reserve(secret.size() - part + 1);
  for (size_t at = 0; at + part <= secret.size(); ++at) parts.insert(secret.substr(at, part));
  const size_t first = runs.size();
  for (size_t at = 0; at + part <= text.size(); ++at) {
    if (parts.count(text.substr(at, part)) == 0) continue;
    if (runs.size() > first && at <= runs.back().end) {
      runs.back().end = at + part;
    } else {
      runs.push_back({at, at + part});
    }
  }
}

}  // namespace

std::string RedactSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::vector<SecretRun> runs;
  for (const std::string_view secret : secrets) FindRuns(text, secret, runs);
  // The runs of different secrets may overlap: they are joined in the order of the text.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const SecretRun& a, const SecretRun& b) { return a.begin < b.begin; });
  return ReplaceSecretRuns(text, runs);
}

std::string ReplaceSecretRuns(std::string_view text, const std::vector<SecretRun>& runs) {
  if (runs.empty()) return std::string(text);
  // Each run joins the one before it when they overlap or touch, whole characters taken at both
  // ends.
  std::string shown;
  shown.reserve(text.size());
  // The text before `copied` is in `shown`.
  size_t copied = 0;
  for (size_t i = 0; i < runs.size();) {
    const size_t start = CharacterStart(text, runs[i].begin, copied);
    size_t end = runs[i].end;
    for (++i;
         i < runs.size() && CharacterStart(text, runs[i].begin, start) <= CharacterEnd(text, end);
         ++i) {
      end = std::max(end, runs[i].end);
    }
    shown.append(text.substr(copied, start - copied));
    shown += kRedactedSecret;
    copied = CharacterEnd(text, end);
  }
  shown.append(text.substr(copied));
  return shown;
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  return RedactSecrets(text, {secret});
}

}  // namespace halvoren
