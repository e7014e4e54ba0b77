#include "base/secret_shadow.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact_secret.h"

namespace halvoren {
namespace {

struct HashKey {
  uint64_t k0;
  uint64_t k1;
};

HashKey DrawKey() {
  HashKey key{};
  if (::getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  // Without the kernel's source the hashes still differ between runs; they only ever stand for
  // parts that the process's own memory held moments before.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  key.k0 = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(::getpid()) << 32;
  key.k1 =
      static_cast<uint64_t>(now.tv_sec) * 0x9E3779B97F4A7C15ULL ^ reinterpret_cast<uintptr_t>(&key);
  return key;
}

// One key for the process, so that the shadows of every start-up can be merged.
const HashKey& ProcessKey() {
  static const HashKey key = DrawKey();
  return key;
}

uint64_t RotateLeft(uint64_t value, int bits) { return value << bits | value >> (64 - bits); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = RotateLeft(v1, 13);
    v1 ^= v0;
    v0 = RotateLeft(v0, 32);
    v2 += v3;
    v3 = RotateLeft(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = RotateLeft(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = RotateLeft(v1, 17);
    v1 ^= v2;
    v2 = RotateLeft(v2, 32);
  }

  void Absorb(uint64_t block) {
    v3 ^= block;
    Round();
    Round();
    v0 ^= block;
  }
};

// SipHash-2-4 of at most kSecretPartBytes bytes: a keyed hash that does not give its input back.
uint64_t PartHash(std::string_view part) {
  const HashKey& key = ProcessKey();
  SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                 key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  uint64_t block = 0;
  for (size_t i = 0; i < part.size() && i < 8; ++i) {
    block |= uint64_t{static_cast<unsigned char>(part[i])} << (8 * i);
  }
  if (part.size() == 8) {
    state.Absorb(block);
    block = 0;
  }
  state.Absorb(block | uint64_t{part.size()} << 56);
  state.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) state.Round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace

void SecretShadow::Add(std::string_view spelling) {
  const size_t part = std::min(kSecretPartBytes, spelling.size());
  if (part == 0) return;
  part_sizes_ |= uint32_t{1} << part;
  for (size_t at = 0; at + part <= spelling.size(); ++at) {
    hashes_.insert(PartHash(spelling.substr(at, part)));
  }
}

void SecretShadow::Merge(const SecretShadow& other) {
  hashes_.insert(other.hashes_.begin(), other.hashes_.end());
  part_sizes_ |= other.part_sizes_;
}

std::string SecretShadow::Redact(std::string_view text) const {
  if (hashes_.empty()) return std::string(text);
  // Whether each byte lies in a known part: a longer quoted part is a row of the shortest
  // parts, each one byte after the last, so finding these finds every longer one too.
  std::vector<bool> covered(text.size(), false);
  for (size_t part = 1; part <= kSecretPartBytes; ++part) {
    if ((part_sizes_ & uint32_t{1} << part) == 0) continue;
    // Bytes before `marked` are marked already by an earlier part of this size.
    size_t marked = 0;
    for (size_t at = 0; at + part <= text.size(); ++at) {
      if (!hashes_.contains(PartHash(text.substr(at, part)))) continue;
      for (size_t i = std::max(at, marked); i < at + part; ++i) covered[i] = true;
      marked = at + part;
    }
  }
  std::vector<SecretRun> runs;
  for (size_t at = 0; at < text.size(); ++at) {
    if (!covered[at]) continue;
    if (!runs.empty() && runs.back().end == at) {
      ++runs.back().end;
    } else {
      runs.push_back({at, at + 1});
    }
  }
  return ReplaceSecretRuns(text, runs);
}

}  // namespace halvoren
