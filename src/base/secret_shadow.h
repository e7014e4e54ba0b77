// What a run keeps of a secret once the secret itself is gone: enough to hide it in text that
// comes later, and nothing that gives it back.
#ifndef HALVOREN_BASE_SECRET_SHADOW_H_
#define HALVOREN_BASE_SECRET_SHADOW_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace halvoren {

// The parts of one or more spellings of a secret, as keyed 64-bit hashes: of every
// kSecretPartBytes window of each spelling, and of the whole of a shorter spelling. The key is
// drawn once per process from the kernel's random source, so the hashes are worth nothing
// without the run's memory as well, and no byte of a spelling is kept. Redact() hides what
// RedactSecrets hides with the spellings at hand; a hash that happens to match other bytes
// hides them as well, which errs on the safe side.
class SecretShadow {
 public:
  // Adds the parts of `spelling`. Copies no byte of it.
  void Add(std::string_view spelling);
  // Adds every part `other` holds.
  void Merge(const SecretShadow& other);
  bool empty() const { return hashes_.empty(); }

  // `text` with each maximal run of bytes covered by a known part replaced by kRedactedSecret,
  // widened to whole UTF-8 characters. Time grows with the text's size alone.
  std::string Redact(std::string_view text) const;

 private:
  std::unordered_set<uint64_t> hashes_;
  // Bit n set: parts of n bytes are known (n at most kSecretPartBytes).
  uint32_t part_sizes_ = 0;
};

}  // namespace halvoren

#endif  // HALVOREN_BASE_SECRET_SHADOW_H_
