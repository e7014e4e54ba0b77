#include "base/secret_buffer.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace halvoren {

SecretBuffer::SecretBuffer(size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}

SecretBuffer::~SecretBuffer() { Release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      written_(std::exchange(other.written_, 0)),
      overflowed_(std::exchange(other.overflowed_, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    written_ = std::exchange(other.written_, 0);
    overflowed_ = std::exchange(other.overflowed_, false);
  }
  return *this;
}

void SecretBuffer::append(std::string_view bytes) {
  if (bytes.size() > free_bytes()) {
    overflowed_ = true;
    return;
  }
  std::copy(bytes.begin(), bytes.end(), free_space());
  Commit(bytes.size());
}

SecretBuffer& SecretBuffer::operator+=(std::string_view bytes) {
  append(bytes);
  return *this;
}

SecretBuffer& SecretBuffer::operator+=(char byte) {
  append(std::string_view(&byte, 1));
  return *this;
}

void SecretBuffer::Commit(size_t count) {
  size_ += std::min(count, free_bytes());
  written_ = std::max(written_, size_);
}

void SecretBuffer::KeepOnly(std::string_view part) {
  // Forward copying is safe: the front never lies after the part.
  std::copy(part.begin(), part.end(), bytes_);
  size_ = part.size();
  ::explicit_bzero(bytes_ + size_, written_ - size_);
}

void SecretBuffer::Wipe() {
  if (bytes_ != nullptr) ::explicit_bzero(bytes_, written_);
  size_ = 0;
  written_ = 0;
  overflowed_ = false;
}

void SecretBuffer::Release() {
  Wipe();
  delete[] bytes_;
  bytes_ = nullptr;
  capacity_ = 0;
}

}  // namespace halvoren
