// Keeping a secret out of text that came from elsewhere: a peer may quote back what it was told.
#ifndef HALVOREN_BASE_REDACT_SECRET_H_
#define HALVOREN_BASE_REDACT_SECRET_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// What stands in the text where a part of the secret was.
inline constexpr std::string_view kRedactedSecret = "[token]";
// A part of the secret this long or longer is never shown; a shorter part is as likely to be
// the letters of any word. A secret shorter than this is hidden whole only.
inline constexpr size_t kSecretPartBytes = 8;

// `text` with each maximal run of bytes that lie in some part of `secret` of at least
// min(kSecretPartBytes, secret size) bytes replaced by kRedactedSecret, so that overlapping and
// adjacent quotes make one mark. A run that starts or ends inside a UTF-8 character takes the
// whole character with it, so text that was well-formed stays so. An empty secret hides nothing.
// Time and memory grow with the sizes of the text and the secret added, not multiplied; no
// byte of the secret is copied.
std::string RedactSecret(std::string_view text, std::string_view secret);

// RedactSecret with several spellings of one secret at once: runs of different spellings that
// overlap or touch make one mark, as the runs of one do.
std::string RedactSecrets(std::string_view text, std::initializer_list<std::string_view> secrets);

// [begin, end) of a text, a run of bytes that lie in parts of a secret.
struct SecretRun {
  size_t begin;
  size_t end;
};

// `text` with each run of `runs` (in the order of their begins) replaced by kRedactedSecret as
// RedactSecrets does it: whole characters taken at both ends, runs that then overlap or touch
// made one mark. Every rule that finds runs hides them alike through here.
std::string ReplaceSecretRuns(std::string_view text, const std::vector<SecretRun>& runs);

}  // namespace halvoren

#endif  // HALVOREN_BASE_REDACT_SECRET_H_
