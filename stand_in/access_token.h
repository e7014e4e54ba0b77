// The secret a client must present in its hello.
#ifndef HALVOREN_STAND_IN_ACCESS_TOKEN_H_
#define HALVOREN_STAND_IN_ACCESS_TOKEN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::stand_in {

inline constexpr size_t kTokenRandomBytes = 32;

// Lower-case hex of kTokenRandomBytes bytes from the kernel's random source. Returns nothing
// when no random bytes can be had: a guessable token would be worse than none.
std::optional<std::string> NewAccessToken();

// Whether `presented` equals `expected`. Takes the same time whatever the bytes, so that
// timing a series of guesses reveals no prefix of the token.
bool TokensMatch(std::string_view presented, std::string_view expected);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_ACCESS_TOKEN_H_
