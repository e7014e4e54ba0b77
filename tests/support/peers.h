// Browser-side behaviours and client-side helpers for tests that push many bytes through the
// relay or hold one side of it back.
#ifndef HALVOREN_TESTS_SUPPORT_PEERS_H_
#define HALVOREN_TESTS_SUPPORT_PEERS_H_

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>

namespace halvoren::test_support {

// Reads the hello line and answers it with `reply` (a line feed is added). Returns false when
// the hello never came.
bool AnswerHello(int fd, std::string_view reply = R"({"result":{}})");

// Sends back every byte it receives until `total` bytes have gone back, or either direction
// fails. Reading and writing run in separate threads: while one of the shim's writes blocks it
// reads nothing, so a peer that stopped reading whenever its own write blocked would deadlock
// with it.
void EchoExactly(int fd, size_t total);

// Reads until `total` bytes have arrived or the stream ends; returns what arrived.
std::string ReadExactly(int fd, size_t total);

// Blocking reads until end of stream.
std::string ReadToEnd(int fd);

// Reads a little at a time, slower than a socket can be filled, until `done` is ready or 30
// seconds have passed; returns what came. A writer to the other end is thus never stuck, while
// what it writes piles up on the way.
std::string ReadSlowlyUntil(int fd, const std::future<void>& done);

// `size` bytes of every value, reproducible from `seed`.
std::string Payload(size_t size, uint32_t seed);

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_PEERS_H_
