// RedactSecret on any text and any secret up to the token file's size: no part of the secret as
// long as the shortest one hidden is left, well-formed text stays well-formed, and a text that
// holds no such part comes back unchanged. The secret's shadow hides the same runs (a chance
// collision of its 64-bit keyed hashes would hide more, at odds far below a fuzzer's reach).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/redact_secret.h"
#include "base/secret_shadow.h"
#include "control/control_files.h"
#include "fuzz_checks.h"

namespace halvoren::fuzz {
namespace {

// Whether `text` holds a run of `part` bytes that is also in `secret`; in time linear in both,
// as the text may be a megabyte long.
bool HoldsPart(std::string_view text, std::string_view secret, size_t part) {
  std::unordered_set<std::string_view> parts;
  for (size_t at = 0; at + part <= secret.size(); ++at) parts.insert(secret.substr(at, part));
  for (size_t at = 0; at + part <= text.size(); ++at) {
    if (parts.count(text.substr(at, part)) != 0) return true;
  }
  return false;
}

void Check(std::string_view text, std::string secret) {
  // The mark's own letters are kept out of the secret, so that no part of it can be read in a
  // mark, or across a mark's end and the text beside it.
  for (char& c : secret) {
    if (kRedactedSecret.find(c) != std::string_view::npos) c = static_cast<char>(c ^ 0x80);
  }
  const std::string shown = RedactSecret(text, secret);
  SecretShadow shadow;
  shadow.Add(secret);
  FUZZ_REQUIRE(shadow.Redact(text) == shown);
  if (secret.empty()) {
    FUZZ_REQUIRE(shown == text);
    return;
  }
  const size_t part = std::min(kSecretPartBytes, secret.size());
  FUZZ_REQUIRE(!HoldsPart(shown, secret, part));
  if (!HoldsPart(text, secret, part)) FUZZ_REQUIRE(shown == text);
  if (IsWellFormedUtf8(text)) FUZZ_REQUIRE(IsWellFormedUtf8(shown));
  // A run hidden is at least as long as its mark.
  if (part >= kRedactedSecret.size()) FUZZ_REQUIRE(shown.size() <= text.size());
}

}  // namespace
}  // namespace halvoren::fuzz

// The first two bytes give the secret's length; the secret follows, then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t wanted = (size_t{data[0]} << 8 | data[1]) % (halvoren::kTokenMaxBytes + 1);
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t secret_size = std::min(wanted, rest.size());
  halvoren::fuzz::Check(rest.substr(secret_size), std::string(rest.substr(0, secret_size)));
  return 0;
}
