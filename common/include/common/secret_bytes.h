// A buffer for a secret (a PIN): its pages are left out of core dumps and kept out of swap where
// the system allows, and its bytes are wiped before they are given back. Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vondrel {

class SecretBytes {
 public:
  SecretBytes() = default;
  // Room for `capacity` bytes and a terminating zero; size() starts at 0. A buffer whose memory
  // could not be had has capacity 0.
  explicit SecretBytes(std::size_t capacity);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // A copy of `bytes` (its capacity is their size).
  static SecretBytes copyOf(std::span<const std::uint8_t> bytes);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // The bytes followed by a zero, for C interfaces that take a string.
  const char* c_str() const;
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Sets the size to `size` (at most the capacity); bytes beyond it are wiped.
  void resize(std::size_t size);

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace vondrel
