// The JSON reader against the shapes that cost it most, at the size of the largest line the shim
// takes (the 1 MiB cap), next to what merely getting those bytes costs: scanning them for a line
// feed, copying them, and reading them from a Unix socket as a line. Each shape is also read at a
// quarter of the size, so that the growth from a quarter to the full size shows whether the time
// is proportional to the input (a growth near 4) or worse (16 for quadratic).
// Usage: halvoren_bench_json [--rounds=N]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/scoped_fd.h"
#include "base/write_all.h"
#include "json/json.h"
#include "stand_in/line_input.h"

namespace halvoren::bench {
namespace {

constexpr size_t kLineCap = 1048576;

// Fills up to `size` bytes with `piece(i)` for i = 0, 1, ... between `open` and `close`,
// separated by commas.
std::string Repeated(size_t size, std::string_view open, std::string_view close,
                     const std::function<std::string(size_t)>& piece) {
  std::string text(open);
  for (size_t i = 0;; ++i) {
    std::string next = piece(i);
    if (text.size() + next.size() + 1 + close.size() > size) break;
    if (i > 0) text += ',';
    text += next;
  }
  return text + std::string(close);
}

std::string Padded(size_t value, int width) {
  std::string digits = std::to_string(value);
  return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(digits.size()))),
                     '0') +
         digits;
}

// Keys that come in descending order: each one sorts before every key already read.
std::string DescendingKeys(size_t size) {
  return Repeated(size, "{", "}", [](size_t i) {
    return "\"k" + Padded(9'999'999 - i, 7) + "\":" + std::to_string(i % 10);
  });
}

std::string AscendingKeys(size_t size) {
  return Repeated(size, "{", "}",
                  [](size_t i) { return "\"k" + Padded(i, 7) + "\":" + std::to_string(i % 10); });
}

// One key over and over: the last value wins.
std::string DuplicateKeys(size_t size) {
  return Repeated(size, "{", "}", [](size_t i) { return "\"id\":" + std::to_string(i % 10); });
}

// A few keys in turn, each repeated many times.
std::string FewKeysRepeated(size_t size) {
  static constexpr std::string_view kKeys[] = {"result", "id", "jsonrpc", "error", "method"};
  return Repeated(size, "{", "}", [](size_t i) {
    return "\"" + std::string(kKeys[i % std::size(kKeys)]) + "\":" + std::to_string(i % 10);
  });
}

// Chains of objects 198 deep inside one array: every container at the deepest level the reader
// allows (199), as many times as the size holds.
std::string DeepestNesting(size_t size) {
  constexpr int kChainDepth = 198;
  std::string chain;
  for (int i = 0; i < kChainDepth; ++i) chain += "{\"a\":";
  chain += "0";
  chain += std::string(kChainDepth, '}');
  return Repeated(size, "[", "]", [&](size_t) { return chain; });
}

// One string of escapes of every kind the reader decodes: short ones, \u escapes and surrogate
// pairs, with some plain bytes between.
std::string EscapedString(size_t size) {
  static constexpr std::string_view kPieces[] = {
      R"(\n)", R"(\")", R"(\\)", R"(\u00e9)", R"(\ud83d\ude00)", "x", R"(\u2028)", R"(\t)"};
  std::string text = "\"";
  for (size_t i = 0;; ++i) {
    const std::string_view piece = kPieces[i % std::size(kPieces)];
    if (text.size() + piece.size() + 1 > size) break;
    text += piece;
  }
  return text + "\"";
}

std::string PlainString(size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

struct Shape {
  const char* name;
  std::string (*make)(size_t size);
};

constexpr Shape kShapes[] = {
    {"plain string (reference)", PlainString},    {"members, ascending keys", AscendingKeys},
    {"members, descending keys", DescendingKeys}, {"one key repeated", DuplicateKeys},
    {"five keys repeated", FewKeysRepeated},      {"nesting 199 deep, repeated", DeepestNesting},
    {"string of escapes", EscapedString},
};

using Clock = std::chrono::steady_clock;

// The median time of `rounds` runs of `work`, in microseconds, after two runs that are not
// counted: the first runs of a size pay for fresh memory from the kernel, which later ones reuse.
double MedianMicros(int rounds, const std::function<void()>& work) {
  work();
  work();
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The medians of `rounds` runs of each of two pieces of work, taken in turn, so that both meet
// the same state of memory and of the machine.
std::pair<double, double> MedianMicrosInTurn(int rounds, const std::function<void()>& first,
                                             const std::function<void()>& second) {
  first();
  second();
  std::vector<double> first_times;
  std::vector<double> second_times;
  for (int i = 0; i < rounds; ++i) {
    for (auto [work, times] :
         {std::pair{&first, &first_times}, std::pair{&second, &second_times}}) {
      const Clock::time_point start = Clock::now();
      (*work)();
      times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(first_times.begin(), first_times.end());
  std::sort(second_times.begin(), second_times.end());
  return {first_times[first_times.size() / 2], second_times[second_times.size() / 2]};
}

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile size_t sink = 0;

// One line of `size` bytes written into a Unix socket by a second thread and read back as a line
// by the kit's reader, the way a peer of the shim takes a line from a channel. The buffers are
// kept from round to round: grown afresh each time they would measure the kernel handing out
// pages more than the reading.
double SocketReadMicros(int rounds, size_t size) {
  const std::string line = std::string(size, 'x') + "\n";
  std::string pending;
  std::string got;
  return MedianMicros(rounds, [&] {
    pending.clear();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    ScopedFd reader(fds[0]);
    ScopedFd writer(fds[1]);
    std::thread peer([&] { WriteAll(writer.get(), line); });
    stand_in::ReadLineWithin(reader.get(), pending, got, std::nullopt, kLineCap + 1);
    peer.join();
    sink = sink + got.size();
  });
}

std::optional<int> ParseRounds(int argc, char** argv) {
  int rounds = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with("--rounds=")) return std::nullopt;
    const std::string_view value = argument.substr(9);
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), rounds);
    if (error != std::errc() || end != value.data() + value.size() || rounds < 1) {
      return std::nullopt;
    }
  }
  return rounds;
}

int Run(int argc, char** argv) {
  const std::optional<int> rounds = ParseRounds(argc, argv);
  if (!rounds) {
    std::fputs("usage: halvoren_bench_json [--rounds=N]\n", stderr);
    return 2;
  }
  const std::string bytes(kLineCap, 'x');
  const double scan = MedianMicros(*rounds, [&] {
    sink = sink + (std::memchr(bytes.data(), '\n', bytes.size()) == nullptr ? 1 : 0);
  });
  const double copy = MedianMicros(*rounds, [&] {
    std::string copied(bytes);
    sink = sink + static_cast<unsigned char>(copied[copied.size() / 2]);
  });
  const double socket = SocketReadMicros(*rounds, kLineCap);

  std::printf("JSON reading at the line cap: median of %d rounds per figure\n\n", *rounds);
  std::printf("Getting 1 MiB without reading it as JSON:\n");
  std::printf("  scan for a line feed (memchr)     %9.1f us\n", scan);
  std::printf("  copy (one new string)             %9.1f us\n", copy);
  std::printf("  read as a line from a Unix socket %9.1f us\n\n", socket);

  std::printf("%-28s %9s %10s %9s %9s %9s %9s\n", "shape", "bytes", "parse us", "MB/s", "x socket",
              "x plain", "growth");
  double plain = 0;
  bool all_parsed = true;
  for (const Shape& shape : kShapes) {
    const std::string full = shape.make(kLineCap);
    const std::string quarter = shape.make(kLineCap / 4);
    bool parsed = true;
    const auto [full_us, quarter_us] = MedianMicrosInTurn(
        *rounds,
        [&] {
          const std::optional<JsonValue> value = ParseJson(full);
          parsed = parsed && value.has_value();
        },
        [&] {
          const std::optional<JsonValue> value = ParseJson(quarter);
          parsed = parsed && value.has_value();
        });
    if (plain == 0) plain = full_us;
    all_parsed = all_parsed && parsed;
    std::printf("%-28s %9zu %10.1f %9.1f %9.1f %9.1f %9.2f%s\n", shape.name, full.size(), full_us,
                static_cast<double>(full.size()) / full_us, full_us / socket, full_us / plain,
                full_us / quarter_us, parsed ? "" : "  (not parsed!)");
  }
  std::printf(
      "\nx socket: parse time over the socket read of 1 MiB; x plain: over the parse of a plain\n"
      "1 MiB string; growth: parse time at 1 MiB over the time at 1/4 MiB (4 = proportional).\n");
  return all_parsed ? 0 : 1;
}

}  // namespace
}  // namespace halvoren::bench

int main(int argc, char** argv) { return halvoren::bench::Run(argc, argv); }
