// Bytes that must not outlive their use: the access token and the hello line that carries it.
// One buffer of fixed capacity, allocated once and never grown, so that no copy is ever left
// behind in memory handed back to the allocator. Wipe() and the destructor clear every byte ever
// written to it with explicit_bzero, which the compiler may not drop as a dead store.
#ifndef HALVOREN_BASE_SECRET_BUFFER_H_
#define HALVOREN_BASE_SECRET_BUFFER_H_

#include <cstddef>
#include <string_view>

namespace halvoren {

class SecretBuffer {
 public:
  explicit SecretBuffer(size_t capacity);
  ~SecretBuffer();
  // The moved-from buffer owns nothing afterwards; no byte is copied.
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::string_view view() const { return {bytes_, size_}; }
  const char* data() const { return bytes_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Whether an append did not fit (and so was dropped) since the last Wipe().
  bool overflowed() const { return overflowed_; }

  // Appends the bytes when they fit; otherwise appends nothing and marks the buffer overflowed.
  void append(std::string_view bytes);
  SecretBuffer& operator+=(std::string_view bytes);
  SecretBuffer& operator+=(char byte);

  // For a read straight into the buffer: where the free room starts and how large it is, then
  // Commit() the bytes that arrived there.
  char* free_space() { return bytes_ + size_; }
  size_t free_bytes() const { return capacity_ - size_; }
  void Commit(size_t count);

  // Keeps only `part`, a view into this buffer, moved to the front; the other bytes are wiped.
  void KeepOnly(std::string_view part);
  // Clears every byte ever written and empties the buffer.
  void Wipe();

 private:
  void Release();

  char* bytes_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
  // How far the buffer was ever written: what a wipe must clear.
  size_t written_ = 0;
  bool overflowed_ = false;
};

}  // namespace halvoren

#endif  // HALVOREN_BASE_SECRET_BUFFER_H_
