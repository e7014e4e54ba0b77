// The session machine (session/session_machine.h) in a simulated world: a modelled client, a
// modelled browser that dies and comes back, and a virtual clock. Every choice of the world is
// drawn from one source, so that a seed, or a fuzz input, gives one run and always the same;
// the invariants are checked after every step, and the first one broken ends the run.
#ifndef HALVOREN_TESTS_SUPPORT_SESSION_SIMULATION_H_
#define HALVOREN_TESTS_SUPPORT_SESSION_SIMULATION_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace halvoren::test_support {

// Where the world's choices come from.
class Choices {
 public:
  virtual ~Choices() = default;
  // A number in [0, n); 0 when n is 0 or 1.
  virtual uint64_t Below(uint64_t n) = 0;
  // Whether the source has run dry: the world then ends the run the shortest way.
  virtual bool Exhausted() const = 0;

  // True one time in n; never from a source run dry (whose draws are all 0), so that a fuzz
  // input's end leads the run the plainest way to its end.
  bool OneIn(uint64_t n) { return n <= 1 || Below(n) == n - 1; }
  // A number in [low, high].
  uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }
};

// A seeded generator. The bounded draw is written out here (rejection of the uneven top), since
// the standard distributions may give other numbers under another standard library, and a seed
// must replay the same run everywhere.
class SeededChoices final : public Choices {
 public:
  explicit SeededChoices(uint64_t seed) : engine_(seed) {}
  uint64_t Below(uint64_t n) override {
    if (n <= 1) return 0;
    const uint64_t uneven = (0 - n) % n;
    for (;;) {
      const uint64_t draw = engine_();
      if (draw >= uneven) return draw % n;
    }
  }
  bool Exhausted() const override { return false; }

 private:
  std::mt19937_64 engine_;
};

// The bytes of a fuzz input: each draw takes as many as it needs, and once they run out every
// draw is 0.
class ByteChoices final : public Choices {
 public:
  explicit ByteChoices(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Below(uint64_t n) override {
    if (n <= 1) return 0;
    uint64_t draw = 0;
    for (uint64_t span = n - 1; span != 0; span >>= 8) {
      draw = (draw << 8) | (pos_ < bytes_.size() ? static_cast<uint8_t>(bytes_[pos_++]) : 0);
    }
    return draw % n;
  }
  bool Exhausted() const override { return pos_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct SimulationOutcome {
  // The first invariant broken, with the time and step it broke at; empty when all held.
  std::string fault;
  // Every event, action and move of the run, one a line, when asked for.
  std::string trace;
  uint64_t steps = 0;
  int64_t virtual_us = 0;
};

// Runs one simulated session to its end.
SimulationOutcome Simulate(Choices& choices, bool keep_trace);

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_SESSION_SIMULATION_H_
