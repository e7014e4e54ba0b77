#include "base/redact_secret.h"

#include "base/secret_shadow.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvoren {
namespace {

constexpr std::string_view kLong = "0123456789abcdef";

struct RedactCase {
  std::string_view name;
  std::string_view secret;
  std::string_view text;
  std::string_view shown;
};

// The shadow, made from the secret and holding none of it, hides exactly what the secret does.
TEST(RedactSecretTest, HidesEveryPartOfEightBytesOrTheWholeOfAShorterSecret) {
  const RedactCase kCases[] = {
      {"nothing of it", kLong, "bad token", "bad token"},
      {"the whole secret", kLong, "bad token 0123456789abcdef.", "bad token [token]."},
      {"eight bytes at the start", kLong, "01234567 was sent", "[token] was sent"},
      {"eight bytes at the end", kLong, "sent: 89abcdef", "sent: [token]"},
      {"eight bytes inside", kLong, "x3456789ay", "x[token]y"},
      {"seven bytes: any word's letters", kLong, "x0123456y 9abcdef", "x0123456y 9abcdef"},
      {"the text all a part", kLong, "456789ab", "[token]"},
      {"several quotes", kLong, "0123456789abcdef or 23456789ab?", "[token] or [token]?"},
      {"a part longer than eight bytes: one mark", kLong, "<0123456789ab>", "<[token]>"},
      {"two parts side by side: one mark", kLong, "0123456789ab3456789abcdef", "[token]"},
      {"two parts with a byte between", kLong, "01234567-89abcdef", "[token]-[token]"},
      {"the secret quoted twice in a row", kLong, "0123456789abcdef0123456789abcdef", "[token]"},
      {"a secret of exactly eight bytes", "12345678", "a 12345678 b 1234567",
       "a [token] b 1234567"},
      {"a short secret: only whole", "abc", "ab abc abcabc bc", "ab [token] [token] bc"},
      {"a secret of one byte", "x", "axbx", "a[token]b[token]"},
      {"an empty secret hides nothing", "", "anything", "anything"},
      {"an empty text", kLong, "", ""},
      {"a text shorter than a part", kLong, "0123", "0123"},
      // U+00E9 then eight letters: a part may begin inside the character, whose first byte then
      // goes too, rather than be left alone as a byte that is no character.
      {"a part starting inside a character",
       "\xC3\xA9"
       "abcdefgh",
       "(\xC2\xA9"
       "abcdefg)",
       "([token])"},
      {"a part ending inside a character", "abcdefgh\xC3\xA9", "(bcdefgh\xC3\xB6)", "([token])"},
      {"whole characters of the secret", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "1 \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC 2", "1 [token] 2"},
      {"a character touching a run: one mark",
       "\xC3\xA9"
       "abcdefgh",
       "\xC2\xA9"
       "abcdefg\xC2\xA9"
       "abcdefg",
       "[token]"},
      // Stray continuation bytes are no character's: at most three go with a run at either end.
      {"stray continuation bytes after", "abcdefgh", "abcdefgh\x80\x80\x80\x80", "[token]\x80"},
      {"stray continuation bytes before",
       "\x80"
       "abcdefg",
       "\x80\x80\x80\x80\x80"
       "abcdefg",
       "\x80[token]"},
      {"bytes that are no text",
       std::string_view("a\0b\xFF"
                        "cdefgh",
                        10),
       std::string_view("<a\0b\xFF"
                        "cdefgh>",
                        12),
       "<[token]>"},
  };
  for (const RedactCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactSecret(c.text, c.secret), c.shown);
    SecretShadow shadow;
    shadow.Add(c.secret);
    EXPECT_EQ(shadow.Redact(c.text), c.shown);
  }
}

// The largest secret the control token may be, quoted at the far end of a megabyte.
TEST(RedactSecretTest, FindsAQuoteAtTheEndOfALongText) {
  std::string secret;
  for (int i = 0; secret.size() < 4096; ++i) secret += std::to_string(i * 7919) + "-";
  secret.resize(4096);
  const std::string text = std::string(1 << 20, 'a') + secret.substr(4000, 9);
  EXPECT_EQ(RedactSecret(text, secret), std::string(1 << 20, 'a') + "[token]");
  SecretShadow shadow;
  shadow.Add(secret);
  EXPECT_EQ(shadow.Redact(text), std::string(1 << 20, 'a') + "[token]");
}

// Spellings of different lengths and shadows merged hide together, their marks joined as
// RedactSecrets joins the runs of several spellings.
TEST(RedactSecretTest, AShadowOfSeveralSpellingsHidesAsTheSpellingsDo) {
  constexpr std::string_view kShort = "xyz";
  const std::string_view kTexts[] = {
      "xyz0123456789abcdefxyz", "0123456-xyz-9abcdef", "xy 01234567 yz", "\xC3xyz\xA9", "",
  };
  SecretShadow first;
  first.Add(kLong);
  SecretShadow merged;
  merged.Add(kShort);
  merged.Merge(first);
  for (const std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(merged.Redact(text), RedactSecrets(text, {kLong, kShort}));
  }
}

}  // namespace
}  // namespace halvoren
