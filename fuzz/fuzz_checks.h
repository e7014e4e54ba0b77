// Properties shared by the fuzz targets. A broken property aborts, which libFuzzer records as a
// crash together with the input that caused it.
#ifndef HALVOREN_FUZZ_FUZZ_CHECKS_H_
#define HALVOREN_FUZZ_FUZZ_CHECKS_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_REQUIRE(condition)                                                             \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

namespace halvoren::fuzz {

// Well-formed UTF-8 as the Unicode Standard's table of byte sequences defines it, written out
// here on its own so that it does not share a mistake with the writer's decoder.
inline bool IsWellFormedUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto at = [&](size_t k) {
      return k < text.size() ? static_cast<uint8_t>(text[k]) : uint8_t{0};
    };
    const uint8_t b0 = at(i);
    const auto in = [](uint8_t b, uint8_t low, uint8_t high) { return b >= low && b <= high; };
    if (b0 <= 0x7F) {
      i += 1;
    } else if (in(b0, 0xC2, 0xDF) && in(at(i + 1), 0x80, 0xBF)) {
      i += 2;
    } else if (((b0 == 0xE0 && in(at(i + 1), 0xA0, 0xBF)) ||
                (in(b0, 0xE1, 0xEC) && in(at(i + 1), 0x80, 0xBF)) ||
                (b0 == 0xED && in(at(i + 1), 0x80, 0x9F)) ||
                (in(b0, 0xEE, 0xEF) && in(at(i + 1), 0x80, 0xBF))) &&
               in(at(i + 2), 0x80, 0xBF)) {
      i += 3;
    } else if (((b0 == 0xF0 && in(at(i + 1), 0x90, 0xBF)) ||
                (in(b0, 0xF1, 0xF3) && in(at(i + 1), 0x80, 0xBF)) ||
                (b0 == 0xF4 && in(at(i + 1), 0x80, 0x8F))) &&
               in(at(i + 2), 0x80, 0xBF) && in(at(i + 3), 0x80, 0xBF)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// What every line the shim writes must be: one line feed, at the end, and no carriage return,
// so that a peer can split the stream at line feeds; and well-formed UTF-8.
inline void RequireOneWellFormedLine(std::string_view line) {
  FUZZ_REQUIRE(!line.empty() && line.back() == '\n');
  line.remove_suffix(1);
  FUZZ_REQUIRE(line.find_first_of("\r\n") == std::string_view::npos);
  FUZZ_REQUIRE(IsWellFormedUtf8(line));
}

}  // namespace halvoren::fuzz

#endif  // HALVOREN_FUZZ_FUZZ_CHECKS_H_
