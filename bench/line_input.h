#ifndef HALVOREN_BENCH_LINE_INPUT_H_
#define HALVOREN_BENCH_LINE_INPUT_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace halvoren::bench {

// Reads lines and then raw bytes from one blocking descriptor. Bytes a read brought in beyond a
// line are kept for the calls that follow, so a command line and the data behind it may arrive
// in one read.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}

  // Reads up to the next line feed, which is dropped. Returns false at end of stream, on an
  // error, or when no line feed comes within kMaxLineBytes.
  bool ReadLine(std::string& line);

  // Returns the kept bytes first, otherwise one read: the count, 0 at end of stream, -1 on an
  // error.
  ssize_t ReadRaw(char* buffer, size_t size);

  int fd() const { return fd_; }

 private:
  static constexpr size_t kMaxLineBytes = 1 << 20;

  int fd_;
  std::string kept_;
};

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_LINE_INPUT_H_
