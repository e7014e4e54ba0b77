#include "support/peers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/fixtures.h"

namespace halvoren::test_support {

bool AnswerHello(int fd, std::string_view reply) {
  std::string hello;
  return ReadLineFrom(fd, hello) && WriteString(fd, std::string(reply) + "\n");
}

void EchoExactly(int fd, size_t total) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  bool reading_ended = false;
  std::thread reader([&] {
    char buffer[65536];
    for (size_t count = 0; count < total;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      count += static_cast<size_t>(got);
      const std::lock_guard<std::mutex> lock(mutex);
      received.append(buffer, static_cast<size_t>(got));
      changed.notify_one();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    reading_ended = true;
    changed.notify_one();
  });
  for (size_t sent = 0; sent < total;) {
    std::string batch;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return !received.empty() || reading_ended; });
      batch.swap(received);
    }
    if (batch.empty() || !WriteString(fd, batch)) break;
    sent += batch.size();
  }
  reader.join();
}

std::string ReadExactly(int fd, size_t total) {
  std::string all;
  char buffer[65536];
  while (all.size() < total) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, total - all.size()));
    if (got <= 0) break;
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

std::string ReadToEnd(int fd) { return ReadExactly(fd, std::string().max_size()); }

std::string ReadSlowlyUntil(int fd, const std::future<void>& done) {
  std::string all;
  char buffer[4096];
  for (int turn = 0; turn < 6000; ++turn) {
    if (done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 0) != 1) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

std::string Payload(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed | 1;
  for (char& byte : bytes) {
    // xorshift32: cheap, and every byte value turns up.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace halvoren::test_support
