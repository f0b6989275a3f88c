/*
 * Keeps secret bytes in their own anonymous memory mapping, outside the heap, and wipes them
 * before the pages go back to the system. One object owns each mapping: moves hand it over and
 * leave the source empty, and destruction and move assignment both end in release().
 */
#include "common/secret_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vondrel {

SecretBytes::SecretBytes(std::size_t capacity) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // The extra byte leaves room for a terminating zero. With 4096-byte pages, capacity 4095 takes
  // one page and 4096 takes two.
  const std::size_t length = (capacity + 1 + page - 1) / page * page;
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  // Neither may fail the buffer: a system without them still gets the wipe.
  (void)madvise(memory, length, MADV_DONTDUMP);
  (void)mlock(memory, length);
  data_ = static_cast<std::uint8_t*>(memory);
  capacity_ = capacity;
  mapped_ = length;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes SecretBytes::copyOf(std::span<const std::uint8_t> bytes) {
  SecretBytes secret(bytes.size());
  // A short capacity means the mapping failed, so callers must check the size of the result.
  if (secret.capacity() < bytes.size()) return secret;
  if (!bytes.empty()) std::memcpy(secret.data_, bytes.data(), bytes.size());
  secret.size_ = bytes.size();
  return secret;
}

const char* SecretBytes::c_str() const {
  static const char empty[1] = {0};
  return data_ == nullptr ? empty : reinterpret_cast<const char*>(data_);
}

void SecretBytes::resize(std::size_t size) {
  size = std::min(size, capacity_);
  // Shrinking from 10 to 4 wipes bytes 4 to 9, which also keeps c_str() ending at the new size.
  if (size < size_) explicit_bzero(data_ + size, size_ - size);
  size_ = size;
}

void SecretBytes::release() {
  if (data_ == nullptr) return;
  // Wipes the whole mapping while it is still locked, so the secret cannot be swapped out in
  // between.
  explicit_bzero(data_, mapped_);
  (void)munlock(data_, mapped_);
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

}  // namespace vondrel
