#include "common/random.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace vondrel::random {

bool secureBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) return false;
    out = out.subspan(chunk);
  }
  return true;
}

std::string secureHex(std::size_t byteCount) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> bytes(byteCount);
  if (!secureBytes(bytes)) return {};
  std::string text;
  text.reserve(byteCount * 2);
  for (const auto b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xf];
  }
  return text;
}

}  // namespace vondrel::random
