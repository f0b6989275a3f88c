// Copying the few bytes of a short text without a call to memcpy.
#pragma once

#include <cstddef>
#include <cstring>

namespace vondrel {

// Copies `size` bytes, at most 32, from `from` to `to` (which do not overlap) with two
// overlapping moves of one fixed width: for most texts a call would cost more than the copy.
inline void copyShortBytes(char* to, const char* from, std::size_t size) {
  if (size >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + size - 16, from + size - 16, 16);
  } else if (size >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// Copies `size` bytes of any length: short ones as above, longer ones with memcpy.
inline void copyBytes(char* to, const char* from, std::size_t size) {
  if (size <= 32) {
    copyShortBytes(to, from, size);
  } else {
    std::memcpy(to, from, size);
  }
}

}  // namespace vondrel
